// A planned dot task run to its end in a fresh task worktree: the agent
// part, staging and the commit under the commit guard, the completed
// report, its receipt and the facts the brain remembers.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/dot/report/report.h"
#include "core/dot/turns/turns.h"
#include "core/spend/routing/routing.h"

namespace corvandel::dot::task_log {
struct TaskLine;
}  // namespace corvandel::dot::task_log

namespace corvandel::dot {

inline constexpr std::string_view kNoGuard = "task has no commit guard";

// Writes a task line to the task log (`TaskLog::record`).
using RecordLine = std::function<Result<void>(const task_log::TaskLine& line)>;

// The steps after the commit that belong to the finishing module and the
// brain; the pipeline binds them to the task's brain. An empty member is
// skipped.
struct Finishing {
  // The id of the receipt written for the report, or why there is none.
  std::function<Result<std::string>(const report::Report& report, const std::filesystem::path& root,
                                    const std::string& base_head)>
      write_receipt;
  // Lets the brain remember facts of the task: the brain's turn, if one
  // was made.
  std::function<std::optional<turns::TurnRecord>(const report::Report& report, const std::filesystem::path& root,
                                                 std::optional<routing::TaskKind> kind)>
      remember;
};

// The exact command line of the task's first agent run, as the report
// shows it.
[[nodiscard]] Result<std::string> agent_command(const report::Report& report, const routing::Routes& routes,
                                                const std::filesystem::path& program);

// The first line of the trimmed task, the commit's message.
std::string commit_subject(std::string_view task);

// Runs the report's plan with `program` in a new worktree of `root` and
// commits the work on its branch, whatever the tests say; the report says
// how far to trust it. The running task line gets the worktree and is
// recorded again.
[[nodiscard]] Result<report::Report> run_in_worktree(report::Report report, const routing::Routes& routes,
                                                     const std::filesystem::path& program,
                                                     const std::filesystem::path& root, const RecordLine& record,
                                                     task_log::TaskLine& running, const Finishing& finishing);

}  // namespace corvandel::dot
