/*
 * Gives each agent its fixed lower-case id through a switch without a default, which lets
 * compilers warn about an enumerator left out.
 */
#include "core/model/agent_name.h"

namespace corvandel::model {

std::string_view id(AgentName agent) {
  switch (agent) {
    case AgentName::Claude: return "claude";
    case AgentName::Codex: return "codex";
    case AgentName::Opencode: return "opencode";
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
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "claude";
}

}  // namespace corvandel::model
