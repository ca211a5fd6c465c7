/*
 * Maps a typed CLI name to one id by normalising it once and then scanning a fixed table for an
 * equal entry.
 */
#include "core/memory/bridge/cli_names.h"

#include "core/base/util/text.h"

namespace corvandel::memory::bridge {

namespace {

struct Name {
  std::string_view accepted;
  std::string_view id;
};

// Accepted names must be lower case with no outer spaces, because only the input is normalised.
// Each id is also listed as an accepted name, so an id maps to itself.
constexpr Name kNames[] = {
    {"claude", "claude"},           {"claude-code", "claude"},     {"codex", "codex"},
    {"codex-cli", "codex"},         {"copilot", "copilot"},        {"opencode", "opencode"},
    {"kilo", "kilo"},               {"kilocode", "kilo"},          {"kilo-code", "kilo"},
    {"antigravity", "antigravity"}, {"agy", "antigravity"},        {"antigravity-cli", "antigravity"},
    {"pi", "pi"},                   {"goose", "goose"},            {"muse", "muse"},
    {"kimi", "kimi"},               {"kimi-code", "kimi"},         {"grok", "grok"},
    {"grok-bot", "grok"},           {"grok-build", "grok"},        {"hermes", "hermes"},
    {"gemini", "gemini"},           {"gemini-cli", "gemini"},      {"cursor", "cursor"},
    {"cursor-agent", "cursor"},     {"cline", "cline"},            {"freebuff", "freebuff"},
};

}  // namespace

std::optional<std::string> canonical_cli(std::string_view name) {
  const std::string lowered = util::ascii_lower(util::trim(name));
  for (const Name& known : kNames) {
    // " Kilo-Code " becomes "kilo-code" and gives "kilo"; "kilo code" equals no entry and gives
    // none.
    if (known.accepted == lowered) return std::string(known.id);
  }
  return std::nullopt;
}

}  // namespace corvandel::memory::bridge
