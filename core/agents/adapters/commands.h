// The command lines that open an agent's own interactive session in a
// terminal: a new one, or one of its saved sessions resumed. Argument
// vectors, program first; nothing is joined or quoted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/model/agent_install.h"
#include "core/agents/model/agent_name.h"

namespace corvandel::adapters::commands {

// The prompt goes where the agent takes an initial prompt; Kimi takes none.
std::vector<std::string> new_session_command(model::AgentName agent, const model::AgentInstall& install,
                                             const std::optional<std::string>& prompt);

// Reopens the session with this id (a SessionRef's id, unchanged).
std::vector<std::string> native_resume_command(model::AgentName agent, const model::AgentInstall& install,
                                               std::string_view session_id,
                                               const std::optional<std::string>& prompt);

}  // namespace corvandel::adapters::commands
