// dot's task pipeline: one task sentence to a finished report, in the
// project the request names or, in global mode, one the brain chooses.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/util/error.h"
#include "core/agents/model/agent_name.h"
#include "core/spend/routing/routing.h"

namespace corvandel::dot::report {
struct Report;
}  // namespace corvandel::dot::report
namespace corvandel::dot::run {
struct TestRun;
}  // namespace corvandel::dot::run

namespace corvandel::dot {

struct TaskRequest;

// Refuses a blank task; runs it in its project, or in global mode plans
// over the known projects and hands the work to a project worker while
// holding a run slot (a dry run stays in this process).
[[nodiscard]] Result<report::Report> run_task(const TaskRequest& request);

// Plans, routes and runs the task in the project's worktree.
[[nodiscard]] Result<report::Report> run_in_project(const TaskRequest& request, const std::filesystem::path& root);

// Of claude, codex, opencode and copilot, those installed.
std::vector<model::AgentName> installed_agents();


// The routing part of the configuration resolved for the project with the
// Corvandel home. A configuration error fails with its text, a line feed
// and "fix the config (see `corvandel config validate`)".
[[nodiscard]] Result<routing::RoutingSettings> routing_settings(const std::filesystem::path& project);

// The tool backends' test run in the repository that holds the project: the
// given command once vetted against the recorded one ("test command
// refused: <reason>" otherwise), else the recorded command as recorded;
// confined as run::run_confined_tests says.
[[nodiscard]] Result<run::TestRun> run_tests(const std::filesystem::path& project,
                                             const std::optional<std::string>& command);

// The changes of a task's worktree, which must be one of the project's
// recorded task worktrees: "unknown task id", "this task has no worktree"
// or "the task's worktree is no longer recorded" otherwise.
[[nodiscard]] Result<std::string> diff(const std::filesystem::path& project, const std::string& task_id);

}  // namespace corvandel::dot
