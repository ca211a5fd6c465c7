// The six dot tools of the agent tool table, run_task to memory_write: an
// agent hands dot a one-sentence task and follows it, runs a project's
// tests, reads a finished task's diff and reads or extends dot's memory,
// always in a project the user already works with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "core/agents/model/agent_name.h"
#include "core/automation/mcp_server/dot_projects/dot_projects.h"
#include "core/control/protocol/protocol.h"
#include "core/dot/pipeline/task_request.h"

namespace corvandel::mcp_server::dot_tools {

using control::protocol::ControlError;

// One dot tool; any other tool is "not available on this build yet".
control::protocol::CallResult serve(control::protocol::Method tool, const nlohmann::json& arguments);

// A non-empty text under `key` read as an agent's name (invalid_params
// "<key>: <why>" when it is none); anything else is no choice.
tl::expected<std::optional<model::AgentName>, ControlError> agent(const nlohmann::json& arguments,
                                                                  std::string_view key);
// `task_id`: required, ASCII letters, digits and '-' only.
tl::expected<std::string, ControlError> task_id(const nlohmann::json& arguments);
// run_task's request, with a new task id: `task`, `agent`, `brain`,
// `dry_run`, and the project named or else the known repository that
// holds the working folder ("/" when there is none); outside any
// repository the task runs in global mode.
tl::expected<dot::TaskRequest, ControlError> task_request(const nlohmann::json& arguments,
                                                          const dot_projects::KnownProjects& known,
                                                          const std::optional<std::filesystem::path>& working_folder);

}  // namespace corvandel::mcp_server::dot_tools
