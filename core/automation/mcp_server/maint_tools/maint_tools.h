// The thirteen maintenance tools of the agent tool table, from
// maint_run_task to get_repository_status: they start, follow, steer and
// stop maintenance jobs of enrolled repositories.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/automation/mcp_server/maint_tools/context.h"

namespace corvandel::mcp_server::maint_tools {

// One tool as the machine owner, with every engine path at its default:
// what the tool dispatcher calls.
control::protocol::CallResult serve_local(control::protocol::Method tool, const nlohmann::json& arguments);
// One tool for the given caller; any other tool is "not available on this
// build yet" (unsupported).
control::protocol::CallResult serve(const ToolContext& context, control::protocol::Method tool,
                                    const nlohmann::json& arguments);

// One page of the caller's jobs, newest first: {"jobs", "next_cursor"}. A
// home without a job store answers an empty page and creates nothing.
ToolResult<nlohmann::json> list_jobs(const ToolContext& context, const nlohmann::json& arguments);

}  // namespace corvandel::mcp_server::maint_tools
