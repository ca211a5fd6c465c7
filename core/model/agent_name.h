// The agent tools Corvandel works with.
#pragma once

#include <array>
#include <string_view>

namespace corvandel::model {

enum class AgentName {
  Claude,
  Codex,
  Opencode,
  Agy,
  Pi,
  Goose,
  Copilot,
  Muse,
  Kilo,
  Kimi,
  Grok,
  Hermes,
};

// Every agent, in the fixed order that listings and reports walk.
inline constexpr std::array<AgentName, 12> ALL_AGENTS = {
    AgentName::Claude, AgentName::Codex,   AgentName::Opencode, AgentName::Agy,
    AgentName::Pi,     AgentName::Goose,   AgentName::Copilot,  AgentName::Muse,
    AgentName::Kilo,   AgentName::Kimi,    AgentName::Grok,     AgentName::Hermes,
};

// The lower-case id ("claude", "codex", ...), also the agent's text form.
std::string_view id(AgentName agent);

}  // namespace corvandel::model
