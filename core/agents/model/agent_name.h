// The agent tools Corvandel works with.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::model {

// One byte; the declared order is the order of every listing of all agents,
// and other stores keep the byte values.
enum class AgentName : std::uint8_t {
  Claude,
  Codex,
  OpenCode,
  Agy,
  Pi,
  Goose,
  Copilot,
  Muse,
  Kilo,
  Kimi,
  Grok,
  Hermes,
  // Older spelling, kept for existing callers.
  Opencode = OpenCode,
};

// Every agent, in the fixed order that listings and reports walk.
inline constexpr std::array<AgentName, 12> ALL_AGENTS = {
    AgentName::Claude, AgentName::Codex,   AgentName::OpenCode, AgentName::Agy,
    AgentName::Pi,     AgentName::Goose,   AgentName::Copilot,  AgentName::Muse,
    AgentName::Kilo,   AgentName::Kimi,    AgentName::Grok,     AgentName::Hermes,
};

// The lower-case id ("claude", "codex", ...): the display and JSON form.
std::string_view id(AgentName agent);
std::string to_string(AgentName agent);
// The name people know the agent by ("Claude Code", "GitHub Copilot", ...),
// as the window's agent list shows it.
std::string_view display_name(AgentName agent);
// The agent whose id is exactly `text` (no aliases, no case folding).
std::optional<AgentName> agent_by_id(std::string_view text);
// The variant's own name ("Claude", "OpenCode", "Agy", ...), for debugging.
std::string_view debug_name(AgentName agent);
// Writes the id.
std::ostream& operator<<(std::ostream& out, AgentName agent);

// JSON: the id as a string. Reading accepts exactly the twelve ids.
void to_json(nlohmann::json& out, AgentName agent);
void to_json(nlohmann::ordered_json& out, AgentName agent);
[[nodiscard]] Result<AgentName> read_agent_name(const nlohmann::json& value);

}  // namespace corvandel::model

// fmt::format("{}", agent) writes the id.
template <>
struct fmt::formatter<corvandel::model::AgentName> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(corvandel::model::AgentName agent, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvandel::model::id(agent), ctx);
  }
};
