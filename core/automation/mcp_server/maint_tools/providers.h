// Which agents a caller of the maintenance tools may use: every agent for
// the machine owner, otherwise those its provider grants name.
#pragma once

#include <vector>

#include "core/agents/model/agent_name.h"
#include "core/automation/mcp_server/maint_tools/context.h"

namespace corvandel::mcp_server::maint_tools::providers {

// In agent order. A tenant other than the owner gets none when the auth
// store does not exist; a store that cannot be read is "auth store
// unavailable: " + the error (internal).
ToolResult<std::vector<model::AgentName>> allowed(const ToolContext& context);

}  // namespace corvandel::mcp_server::maint_tools::providers
