// Starting dot tasks in the background for the agent tools and the desktop:
// a run slot taken without waiting, a placeholder line in dot's task log,
// the pipeline on a thread of its own, and the report file or the failed
// line it leaves behind. A task that finds every slot busy may queue
// instead; queued tasks start in the order they came.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "core/base/util/error.h"
#include "core/control/protocol/protocol.h"
#include "core/dot/global/global.h"
#include "core/dot/pipeline/task_request.h"
#include "core/dot/report/report.h"
#include "core/dot/task_log/task_log.h"

namespace corvandel::mcp_server::dot_tasks {

using control::protocol::ControlError;

// Runs one task's whole pipeline on the calling thread.
using Pipeline = std::function<Result<dot::report::Report>(const dot::TaskRequest& request)>;
// Installs the pipeline (process-wide, once at start-up). Without one
// every task fails with "dot's pipeline is not available".
void set_pipeline(Pipeline pipeline);
// The installed pipeline on the calling thread, as a dry run needs it.
[[nodiscard]] Result<dot::report::Report> run_pipeline(const dot::TaskRequest& request);

enum class StartOutcome { Started, Queued };

// Takes a run slot, records the "running" placeholder and runs the task on
// the thread "dot-<id>"; answers at once with `task_id`, `status`,
// `project` and `next`. Every slot held: `busy`.
[[nodiscard]] tl::expected<nlohmann::json, ControlError> start(const std::filesystem::path& home,
                                                               dot::TaskRequest request,
                                                               const std::optional<std::filesystem::path>& project);
// As start; when every slot is held the task is recorded "queued" and the
// thread "dot-queued-<id>" starts it on its turn.
[[nodiscard]] tl::expected<StartOutcome, ControlError> start_or_queue(
    const std::filesystem::path& home, dot::TaskRequest request, const std::optional<std::filesystem::path>& project);

// Stores a report as the task's report file, or marks the task's line
// "failed, <error>". Its own failures go to standard error.
void finish(const std::filesystem::path& reports, const dot::TaskRequest& request, const std::string& task_id,
            const Result<dot::report::Report>& outcome);

// The task's line before the pipeline writes its own ("running").
dot::task_log::TaskLine placeholder(const dot::TaskRequest& request, const std::string& task_id,
                                    const std::optional<std::filesystem::path>& project);

// "dot/reports" in the home.
std::filesystem::path reports_dir(const std::filesystem::path& home);
// The task's report, or none when its file is missing, unreadable or holds
// no valid report.
std::optional<dot::report::Report> read_report(const std::filesystem::path& home, const std::string& task_id);
// The report's JSON with `text`, `one_line` and `next_step` added.
nlohmann::json report_value(const dot::report::Report& report);
// The answer of a dry run.
nlohmann::json dry_run_value(const dot::report::Report& report);
// The first word of a task line's result: up to the first white space or
// comma; "unknown" when that is empty.
std::string status_word(std::string_view result);

// Letters, digits and hyphens only: the task ids that may name a report
// file.
bool plain_id(std::string_view id);

// A task as the window's dot panel and the local engine show it: its line,
// the first word of its result, and its report when it has one.
struct TaskView {
  dot::task_log::TaskLine line;
  std::string status;
  std::optional<dot::report::Report> report;
};
// The report is looked for only under an id that plain_id accepts.
TaskView task_view(const std::filesystem::path& home, dot::task_log::TaskLine line);

// Waits until every task thread this process started has ended, queued
// ones included.
void wait_for_tasks();
// At exit: the children of this process are stopped and no new one starts
// (process_group::engine_shutdown::stop_all), queued tasks stop waiting,
// running ones are waited for, and each task that did not finish is
// recorded "interrupted, Corvandel quit before this task finished".
void stop_tasks();

}  // namespace corvandel::mcp_server::dot_tasks

namespace corvandel::mcp_server::dot_tasks::fifo {

// The process's queue of waiting task ids, first come first served.
class Fifo {
 public:
  void join(const std::string& task_id);
  // Removes every entry of the id; the others keep their order.
  void leave(const std::string& task_id);
  // Polls every 2 seconds until the id is at the front and a run slot is
  // free, then leaves the queue with the slot. After `timeout` it leaves
  // and fails with the busy message for that wait; a stop request makes it
  // leave and fail at once.
  [[nodiscard]] Result<dot::global::Slot> wait_turn(const std::filesystem::path& home, const std::string& task_id,
                                                    std::chrono::seconds timeout, const std::stop_token& stop = {});
  std::vector<std::string> entries() const;

 private:
  bool my_turn(const std::string& task_id) const;

  mutable std::mutex mutex_;
  std::deque<std::string> queue_;
};

// The one queue of the process.
Fifo& queue();

}  // namespace corvandel::mcp_server::dot_tasks::fifo
