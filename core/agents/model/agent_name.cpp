/*
 * Turns agent values into text and text back into agents. Everything written as an id, whether
 * string, stream or JSON, comes from the one switch in id(), and agent_by_id compares against that
 * same switch, so writing and reading stay in step. Two readers build on that lookup: the one for
 * typed names lowers case and then tries aliases, while the one for JSON takes exact ids only.
 * Nothing here keeps changing state.
 */
#include "core/agents/model/agent_name.h"

#include <optional>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/agents/model/model_internal.h"
#include "core/base/util/json_read.h"
#include "core/base/util/text.h"

namespace corvandel::model {

namespace {

struct Alias {
  std::string_view text;
  AgentName agent;
};

// Texts must be lower case, because the input is lowered before it is compared: "Kilo-Code"
// becomes "kilo-code" and gives Kilo. Ids are tried first, so an alias equal to some id would
// never be reached.
constexpr Alias kAliases[] = {
    {"antigravity", AgentName::Agy},  {"github-copilot", AgentName::Copilot},
    {"kilocode", AgentName::Kilo},    {"kilo-code", AgentName::Kilo},
    {"kimi-code", AgentName::Kimi},   {"grok-build", AgentName::Grok},
};

// Builds the list from ALL_AGENTS, so error messages follow the agents without separate wording.
// An empty result marks the first id, which works because no id is empty.
std::string ids_joined(std::string_view separator, bool backticks) {
  std::string out;
  for (AgentName agent : ALL_AGENTS) {
    if (!out.empty()) out += separator;
    out += backticks ? fmt::format("`{}`", id(agent)) : std::string(id(agent));
  }
  return out;
}


}  // namespace

// Walks ALL_AGENTS, not the enum, so a new agent must be added to that array as well as to id(),
// or its own id will not be read back.
std::optional<AgentName> agent_by_id(std::string_view text) {
  for (AgentName agent : ALL_AGENTS) {
    if (id(agent) == text) return agent;
  }
  return std::nullopt;
}

// The view points to a string literal and stays valid for the whole run. Stored records hold these
// texts, so changing one makes older records unreadable. The return after the switch serves only a
// value outside the enum.
std::string_view id(AgentName agent) {
  switch (agent) {
    case AgentName::Claude: return "claude";
    case AgentName::Codex: return "codex";
    case AgentName::OpenCode: return "opencode";
    case AgentName::Agy: return "agy";
    case AgentName::Pi: return "pi";
    case AgentName::Goose: return "goose";
    case AgentName::Copilot: return "copilot";
    case AgentName::Muse: return "muse";
    case AgentName::Kilo: return "kilo";
    case AgentName::Kimi: return "kimi";
    case AgentName::Grok: return "grok";
    case AgentName::Hermes: return "hermes";
  }
  return "claude";
}

std::string to_string(AgentName agent) { return std::string(id(agent)); }

// For showing only. The parser does not take these in general: "GitHub Copilot" lowers to "github
// copilot", which is neither an id nor an alias.
std::string_view display_name(AgentName agent) {
  switch (agent) {
    case AgentName::Claude: return "Claude Code";
    case AgentName::Codex: return "Codex";
    case AgentName::OpenCode: return "OpenCode";
    case AgentName::Agy: return "Antigravity";
    case AgentName::Pi: return "Pi";
    case AgentName::Goose: return "goose";
    case AgentName::Copilot: return "GitHub Copilot";
    case AgentName::Muse: return "Muse";
    case AgentName::Kilo: return "Kilo Code";
    case AgentName::Kimi: return "Kimi Code";
    case AgentName::Grok: return "Grok";
    case AgentName::Hermes: return "Hermes Agent";
  }
  return "Claude Code";
}

std::string_view debug_name(AgentName agent) {
  switch (agent) {
    case AgentName::Claude: return "Claude";
    case AgentName::Codex: return "Codex";
    case AgentName::OpenCode: return "OpenCode";
    case AgentName::Agy: return "Agy";
    case AgentName::Pi: return "Pi";
    case AgentName::Goose: return "Goose";
    case AgentName::Copilot: return "Copilot";
    case AgentName::Muse: return "Muse";
    case AgentName::Kilo: return "Kilo";
    case AgentName::Kimi: return "Kimi";
    case AgentName::Grok: return "Grok";
    case AgentName::Hermes: return "Hermes";
  }
  return "Claude";
}

std::ostream& operator<<(std::ostream& out, AgentName agent) { return out << id(agent); }

// Exact ids win over aliases. The failure message quotes the text as typed, not the lowered copy.
Result<AgentName> agent_name_from_str(std::string_view text) {
  // Only ASCII letters are lowered; nothing is trimmed.
  std::string lowered = util::ascii_lower(text);
  if (auto agent = agent_by_id(lowered)) return *agent;
  for (const Alias& alias : kAliases) {
    if (alias.text == lowered) return alias.agent;
  }
  return fail("unknown agent " + util::debug_quoted(text) + "; expected " + ids_joined(", ", false));
}

void to_json(nlohmann::json& out, AgentName agent) { out = std::string(id(agent)); }
void to_json(nlohmann::ordered_json& out, AgentName agent) { out = std::string(id(agent)); }

Result<AgentName> read_agent_name(const nlohmann::json& value) {
  // Worded only on failure: every stored record naming an agent reads here.
  auto expected = [] { return "one of " + ids_joined(", ", true); };
  // The type check must come before get_ref, which throws when the value is not a string. Matching
  // is exact, so "Claude" and "kilocode" fail here though agent_name_from_str accepts both.
  if (!value.is_string()) return fail(util::json_invalid_type(value, expected()));
  const auto& text = value.get_ref<const std::string&>();
  if (auto agent = agent_by_id(text)) return *agent;
  return fail(fmt::format("unknown variant `{}`, expected {}", text, expected()));
}

}  // namespace corvandel::model
