// The tools that create or re-queue maintenance jobs and start their runs:
// maint_run_task, retry_job and maint_handoff.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/automation/mcp_server/maint_tools/context.h"

namespace corvandel::mcp_server::maint_tools::repository {
struct Enrollment;
}  // namespace corvandel::mcp_server::maint_tools::repository

namespace corvandel::mcp_server::maint_tools::create {

// Creates or finds the job for one issue of an enrolled repository (an
// issue opened from `prompt` for the machine owner) and starts its run.
ToolResult<nlohmann::json> run_task(const ToolContext& context, const nlohmann::json& arguments);
// Re-queues a job and starts a run when one is due.
ToolResult<nlohmann::json> retry_job(const ToolContext& context, const nlohmann::json& arguments);
// A retry with the one provider named by `to_provider`.
ToolResult<nlohmann::json> maint_handoff(const ToolContext& context, const nlohmann::json& arguments);

// Every requested provider must be one of the policy's, compared exactly.
ToolResult<void> check_order(const std::optional<std::vector<std::string>>& order,
                             const repository::Enrollment& enrollment);

}  // namespace corvandel::mcp_server::maint_tools::create
