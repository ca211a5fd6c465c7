/*
 * Runs dot tasks on background threads and leaves each outcome where a later call can find it: a
 * report file when the pipeline returns a report, a rewritten task-log line when it fails or is
 * interrupted. A start takes a slot, records a placeholder line and only then launches its thread;
 * with the slots busy, the task is recorded as queued and its thread waits for a turn first. Both
 * ways meet in run_and_finish, which calls the installed pipeline, so that has to be set before
 * the first start. The task id ties together the log line, the report file, the queue entry and
 * the thread name.
 */
#include "core/automation/mcp_server/dot_tasks.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/process_group/process_group.h"
#include "core/base/util/owned_thread.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/dot/report/report.h"
#include "core/dot/storage/storage.h"

namespace corvandel::mcp_server::dot_tasks {

namespace fs = std::filesystem;
using control::protocol::ErrorCode;
using dot::global::Slot;
using dot::report::Report;
using dot::task_log::TaskLine;
using dot::task_log::TaskLog;

namespace {

// Applied separately to the task text and to the error text of a failed line; the "failed, "
// prefix comes on top of it.
constexpr std::size_t kTextLimit = 160;
constexpr auto kQueueWait = std::chrono::seconds(3600);
constexpr auto kStopGrace = std::chrono::milliseconds(1500);
// The comma after the first word matters: status_word cuts there, so this line's status reads
// "interrupted".
constexpr std::string_view kInterrupted = "interrupted, Corvandel quit before this task finished";

// The mutex guards `pipeline`, which task threads read while another thread may be installing it.
struct PipelineSeam {
  std::mutex mutex;
  Pipeline pipeline;
};

PipelineSeam& pipeline_seam() {
  static PipelineSeam seam;
  return seam;
}

// Never destroyed: a pipeline still running when the process ends must not
// hold up its exit; stop_tasks is the orderly way out.
util::ThreadGroup& task_threads() {
  static auto* group = new util::ThreadGroup;
  return *group;
}

void print_failure(const std::string& task_id, const Error& error) {
  std::fprintf(stderr, "corvandel dot: task %s: %s\n", task_id.c_str(), error.full_message().c_str());
}

// The starter's callers give one task id; the pipeline keys its lines,
// report and turns on it, so both of the request's id fields carry it.
std::string adopt_task_id(dot::TaskRequest& request) {
  // `id` wins over `task_id`: with no `id` and a `task_id` of "a1", both become "a1". When neither
  // is set the fields stay untouched and the result is empty.
  std::string id = request.id.value_or(request.task_id.value_or(""));
  if (!id.empty()) {
    request.id = id;
    request.task_id = id;
  }
  return id;
}

tl::unexpected<ControlError> refuse(ErrorCode code, std::string message) {
  return tl::unexpected(ControlError{code, std::move(message)});
}

tl::expected<Slot, ControlError> take_free_slot(const fs::path& home) {
  auto slot = Slot::acquire(home, dot::global::kRunSlots, std::chrono::seconds(0));
  if (slot) return std::move(*slot);
  // Full slots are told from other failures by the word "busy" in the error text. start_or_queue
  // queues only on the resulting Busy code, so if that wording changed, tasks would be refused
  // instead of queued.
  if (slot.error().full_message().find("busy") != std::string::npos) {
    return refuse(ErrorCode::Busy, dot::global::all_slots_taken(dot::global::kRunSlots));
  }
  return tl::unexpected(ControlError::from(slot.error()));
}

Result<void> record_line(const TaskLine& line) {
  auto log = TRY(TaskLog::open_default());
  return log.record(line);
}

// The line of a task that will not finish: the line as it stands (or the
// placeholder) with that result.
void record_result(const dot::TaskRequest& request, const std::string& task_id, const std::string& result) {
  auto recorded = [&]() -> Result<void> {
    auto log = TRY(TaskLog::open_default());
    // Read back first, so that what the pipeline has meanwhile written to the line survives; only
    // the result and the time are replaced.
    auto line = TRY(log.get(task_id));
    if (!line) line = placeholder(request, task_id, request.project);
    line->result = result;
    line->ts = dot::task_log::now();
    return log.record(*line);
  }();
  if (!recorded) print_failure(task_id, recorded.error());
}

// Quitting ended the task's children and refuses new ones: whatever the
// pipeline made of that, the task did not finish, and the next start shows
// it. A report that was done before stays.
bool interrupted_by_quit(const Result<Report>& outcome) {
  return process_group::engine_shutdown::has_begun() && !(outcome && outcome->status == dot::report::Status::Done);
}

void record_interrupted(const dot::TaskRequest& request, const std::string& task_id) {
  record_result(request, task_id, std::string(kInterrupted));
}

void run_and_finish(const fs::path& home, const dot::TaskRequest& request, const std::string& task_id) {
  Result<Report> outcome = run_pipeline(request);
  // Decided before finish, which would otherwise record the stopped children's error as "failed,
  // ..." or store a report that is not done.
  if (interrupted_by_quit(outcome)) {
    record_interrupted(request, task_id);
    return;
  }
  finish(reports_dir(home), request, task_id, outcome);
}

// A task whose thread never started must not look as if it ran.
tl::unexpected<ControlError> thread_refused(const fs::path& home, const dot::TaskRequest& request,
                                            const std::string& task_id, const Error& error) {
  finish(reports_dir(home), request, task_id, fail(error));
  return refuse(ErrorCode::Internal, error.root_message());
}

nlohmann::json project_or_null(const std::optional<fs::path>& project) {
  if (!project) return nullptr;
  return util::path_text(*project);
}

void queue_body(const fs::path& home, const dot::TaskRequest& request, const std::string& task_id,
                const std::optional<fs::path>& project, TaskLine line, const std::stop_token& stop) {
  // Outlives run_and_finish, so a project's slot stays taken until the task has ended. Without a
  // project it stays empty, and the slot won in the queue is given up at the inner brace, before
  // the pipeline asks for its own.
  std::optional<Slot> held;
  {
    auto slot = fifo::queue().wait_turn(home, task_id, kQueueWait, stop);
    if (!slot) {
      // Stopped at exit: the queue goes with this process.
      if (stop.stop_requested()) {
        record_interrupted(request, task_id);
        return;
      }
      finish(reports_dir(home), request, task_id, fail(slot.error()));
      return;
    }
    // Without a project the global run takes its own slot.
    if (project) held = std::move(*slot);
  }
  line.result = "running";
  line.ts = dot::task_log::now();
  // A line that cannot be updated is only printed; the task has its turn and runs all the same.
  if (auto recorded = record_line(line); !recorded) print_failure(task_id, recorded.error());
  run_and_finish(home, request, task_id);
}

}  // namespace

void set_pipeline(Pipeline pipeline) {
  auto& seam = pipeline_seam();
  std::lock_guard lock(seam.mutex);
  seam.pipeline = std::move(pipeline);
}

Result<Report> run_pipeline(const dot::TaskRequest& request) {
  Pipeline pipeline;
  {
    auto& seam = pipeline_seam();
    std::lock_guard lock(seam.mutex);
    // Copied under the lock and called after it: a task can run for long, and holding the mutex
    // would keep every other task from starting its pipeline.
    pipeline = seam.pipeline;
  }
  if (!pipeline) return fail("dot's pipeline is not available");
  return pipeline(request);
}

fs::path reports_dir(const fs::path& home) { return home / "dot" / "reports"; }

TaskLine placeholder(const dot::TaskRequest& request, const std::string& task_id,
                     const std::optional<fs::path>& project) {
  TaskLine line;
  line.id = task_id;
  line.ts = dot::task_log::now();
  line.project = project ? util::path_text(*project) : "";
  line.agent = request.agent ? std::string(model::id(*request.agent)) : "pending";
  // Trimmed before it is cut, so leading white space does not use up the limit.
  line.task = util::truncate(util::trim_unicode(request.task), kTextLimit);
  line.result = "running";
  return line;
}

tl::expected<nlohmann::json, ControlError> start(const fs::path& home, dot::TaskRequest request,
                                                 const std::optional<fs::path>& project) {
  std::optional<Slot> held;
  {
    // Taken before anything is recorded, so a busy answer leaves no line behind and start_or_queue
    // can write its own as "queued".
    auto slot = take_free_slot(home);
    if (!slot) return tl::unexpected(std::move(slot).error());
    // Without a project the slot only proves one is free: the global run
    // takes its own.
    if (project) held = std::move(*slot);
  }

  const std::string task_id = adopt_task_id(request);
  if (auto recorded = record_line(placeholder(request, task_id, project)); !recorded) {
    return tl::unexpected(ControlError::from(recorded.error()));
  }
  // The captures are copies because this function returns while the thread runs. The slot moves
  // into the thread and is released by reset() only after the outcome has been stored.
  auto started = task_threads().start(
      "dot-" + task_id, [home, request, task_id, held = std::move(held)]() mutable {
        run_and_finish(home, request, task_id);
        held.reset();
      });
  if (!started) return thread_refused(home, request, task_id, started.error());

  nlohmann::json answer = nlohmann::json::object();
  answer["task_id"] = task_id;
  answer["status"] = "running";
  answer["project"] = project_or_null(project);
  answer["next"] = "poll task_status with this task_id every 30 seconds";
  return answer;
}

tl::expected<StartOutcome, ControlError> start_or_queue(const fs::path& home, dot::TaskRequest request,
                                                        const std::optional<fs::path>& project) {
  // The request is copied, not moved, since the queueing below needs it again.
  auto started = start(home, request, project);
  if (started) return StartOutcome::Started;
  if (started.error().code != ErrorCode::Busy) return tl::unexpected(std::move(started).error());

  const std::string task_id = adopt_task_id(request);
  TaskLine line = placeholder(request, task_id, project);
  line.result = "queued";
  if (auto recorded = record_line(line); !recorded) return tl::unexpected(ControlError::from(recorded.error()));
  // Joined on the caller's thread, before the new one starts: the order of the queue then follows
  // the order of the calls, not the scheduling of threads, and wait_turn finds the id in place.
  fifo::queue().join(task_id);
  auto queued = task_threads().start(
      "dot-queued-" + task_id, [home, request, task_id, project, line](std::stop_token stop) {
        queue_body(home, request, task_id, project, line, stop);
      });
  if (!queued) {
    // Left at the front, it would keep every task behind it waiting.
    fifo::queue().leave(task_id);
    return thread_refused(home, request, task_id, queued.error());
  }
  return StartOutcome::Queued;
}

void finish(const fs::path& reports, const dot::TaskRequest& request, const std::string& task_id,
            const Result<Report>& outcome) {
  auto stored = [&]() -> Result<void> {
    if (outcome) {
      std::error_code error;
      fs::create_directories(reports, error);
      if (error) return fail(Error::os(error.value()).context("creating " + util::path_text(reports)));
      // Written atomically because a caller polling the task may read the file at any moment and
      // must not meet half a report.
      return dot::storage::atomic_write(reports / (task_id + ".json"), dot::report::to_compact_json(*outcome));
    }
    record_result(request, task_id, "failed, " + util::truncate(outcome.error().full_message(), kTextLimit));
    return {};
  }();
  if (!stored) print_failure(task_id, stored.error());
}

bool plain_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    // Dots and slashes are left out, so an id such as "../x" cannot lead out of the reports
    // folder.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

TaskView task_view(const fs::path& home, dot::task_log::TaskLine line) {
  TaskView view{std::move(line), {}, std::nullopt};
  view.status = status_word(view.line.result);
  if (plain_id(view.line.id)) view.report = read_report(home, view.line.id);
  return view;
}

void wait_for_tasks() { task_threads().join_all(); }

void stop_tasks() {
  // Also refuses every start from now on, the fix rounds' included.
  process_group::engine_shutdown::stop_all(kStopGrace);
  // Comes second: once their children are stopped, running pipelines return and find that shutdown
  // has begun, which records them as interrupted. Joining first would wait for those children to
  // end by themselves. The stop request is what brings queued threads out of wait_turn.
  task_threads().stop_and_join();
}

}  // namespace corvandel::mcp_server::dot_tasks
