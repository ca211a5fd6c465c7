/*
 * Answers requests to list, create, read and run dot tasks, and runs each started task in a worker
 * process of its own. The task log holds a task's status: create writes "created", run turns it
 * into "running" and spawns the worker, and settle writes the outcome when the worker has ended
 * without doing so. Each run has a waiter thread that ends in settle, while one watcher thread
 * polls the log and tells the feed of status changes. The runs in progress are shared in runs_
 * under mutex_, and the status last told is guarded by told_mutex_. Runs left by an earlier engine
 * are adopted before the watcher starts.
 */
#include "sidecar/tasks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/dot_tasks.h"
#include "core/base/source_control/repo_root.h"
#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "core/base/util/process.h"
#include "core/base/util/process_info.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/dot/global/global.h"
#include "core/dot/report/words.h"
#include "core/dot/storage/storage.h"
#include "core/dot/task_log/task_log.h"
#include "core/dot_cli/dot_cli/dot_cli.h"
#include "core/work/v0/feed.h"
#include "core/work/v0/store.h"
#include "sidecar/desktop_program.h"
#include "sidecar/dot_agents.h"
#include "sidecar/task_records.h"

namespace corvandel::sidecar::tasks {

namespace {

namespace fs = std::filesystem;
namespace dot_tasks = mcp_server::dot_tasks;
using dot::task_log::TaskLine;
using dot::task_log::TaskLog;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t kMaxTitleBytes = 2000;
// A project's listing shows this many tasks, newest first.
constexpr std::int64_t kListedTasks = 200;
// What a worker prints is its report: larger output is not one.
constexpr std::size_t kMaxWorkerOutput = 8 * 1024 * 1024;
// Paces both the watcher and the wait for adopted workers, so a change in the log is noticed about
// half a second after it was written.
constexpr std::chrono::milliseconds kWatchEvery{500};
constexpr std::string_view kCreated = "created";
constexpr std::string_view kRunning = "running";

// The task's work has not ended: created, waiting for a slot, or running.
bool unfinished_status(std::string_view status) {
  return status == kCreated || status == "queued" || status == kRunning;
}

// A failed append is printed and goes no further: the task log already holds the change, so the
// request or the settling that caused it must not fail for it.
void tell_feed(const std::string& project_id, std::string_view kind, const json& data) {
  if (auto appended = v0::feed::append(project_id, kind, data); !appended) {
    std::fprintf(stderr, "corvandel api: the event feed of %s was not told of a task: %s\n", project_id.c_str(),
                 appended.error().full_message().c_str());
  }
}

// Three outcomes to tell apart: an error when the log cannot be read, an empty optional when it
// has no such task, else the task's line.
Result<std::optional<TaskLine>> task_line(const std::string& task_id) {
  TaskLog log = TRY(TaskLog::open_default_for_reading());
  return log.get(task_id);
}

Result<void> record_line(const TaskLine& line) {
  TaskLog log = TRY(TaskLog::open_default());
  return log.record(line);
}

ordered_json report_json(const dot::report::Report& report) {
  return {{"status", dot::report::status_word(report.status)},
          {"one_line", report.one_line()},
          {"next_step", report.window_next_step()},
          {"branch", report.branch ? json(*report.branch) : json(nullptr)},
          {"text", dot::report::words::render(report)}};
}

ordered_json task_json(const dot_tasks::TaskView& view, const std::optional<std::string>& project_id) {
  return {{"id", view.line.id},
          {"project_id", project_id ? json(*project_id) : json(nullptr)},
          {"title", view.line.task},
          {"agent", view.line.agent},
          {"status", view.status},
          {"result", view.line.result},
          {"updated_at", view.line.ts},
          {"worktree", view.line.worktree},
          {"report", view.report ? report_json(*view.report) : ordered_json(nullptr)}};
}

// The engine's project of a task: as the engine recorded it, else the
// recent project whose folder the task's line names.
std::optional<std::string> project_of(const TaskLine& line) {
  // A record that fails to load is no error here; the search falls through to the folders, so a
  // task the engine did not record can still get its project.
  if (auto record = task_records::load_task(line.id); record && *record) return (*record)->project_id;
  auto projects = workspace_projects::recent_projects();
  if (!projects) return std::nullopt;
  for (const workspace_projects::Project& project : *projects) {
    if (util::same_path(project.folder, line.project)) return project.id;
  }
  return std::nullopt;
}

struct NewTask {
  std::string title;
  std::optional<model::AgentName> agent;
};

// The error side is the finished reply, so create can return it as it is. A "dot_id" that is
// missing or null leaves the agent open; any other value must be a string that names an agent.
tl::expected<NewTask, Reply> read_new_task(std::string_view body) {
  auto value = util::parse_strict(body);
  if (!value) return tl::unexpected(error_reply(kBodyNotJson));
  if (!value->is_object()) return tl::unexpected(error_reply(kBodyNotObject));
  NewTask task;
  auto title = value->find("title");
  if (title == value->end() || !title->is_string() || util::trim_unicode(title->get_ref<const std::string&>()).empty()) {
    return tl::unexpected(error_reply(kBadTitle));
  }
  task.title = std::string(util::trim_unicode(title->get_ref<const std::string&>()));
  // Counts bytes after trimming, not letters: 1000 two-byte letters make 2000 bytes and pass, 1001
  // make 2002 and are refused.
  if (task.title.size() > kMaxTitleBytes) return tl::unexpected(error_reply(kTitleTooLong));
  auto agent = value->find("dot_id");
  if (agent != value->end() && !agent->is_null()) {
    std::optional<model::AgentName> chosen = agent->is_string() ? dot_agent(agent->get<std::string>()) : std::nullopt;
    if (!chosen) return tl::unexpected(error_reply(kBadDotId));
    task.agent = chosen;
  }
  return task;
}

// The worker's standard output, kept up to the limit and read to its end,
// so that a worker that prints more never blocks on a full pipe.
std::string read_worker_output(int fd) {
  std::string kept;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kept;
    // The size is tested before the append, so the text can pass the limit by less than one
    // buffer, at most 65535 bytes. Later output is read and dropped.
    if (kept.size() < kMaxWorkerOutput) kept.append(buffer, static_cast<std::size_t>(n));
  }
}

fs::path worker_log(std::string_view task_id) {
  return v0::store::Store::home_dir() / "engine" / "runs" / (std::string(task_id) + ".log");
}

// The worker's own sentence of why it failed ("corvandel: …"), if it wrote one.
std::optional<std::string> worker_failure(std::string_view task_id) {
  auto fd = util::open_regular(worker_log(task_id), util::Links::Refuse);
  if (!fd) return std::nullopt;
  auto text = util::read_up_to(fd->get(), 64 * 1024);
  if (!text) return std::nullopt;
  constexpr std::string_view kPrefix = "corvandel: ";
  // The first line with the prefix wins: "note\ncorvandel: no key\n" gives "no key". A last line
  // without a newline is still looked at before the loop ends.
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.starts_with(kPrefix)) return std::string(line.substr(kPrefix.size()));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Records why a worker ended without finishing its task: the failure it
// told, or that it was stopped (by a signal, or with the engine that
// started it).
void record_ended(const std::string& task_id, TaskLine line, std::optional<int> wait_status) {
  // A worker that exited by itself is given a failed report through finish. One that a signal
  // ended, or whose exit status is unknown, gets only an "interrupted" line in the log.
  if (wait_status && WIFEXITED(*wait_status)) {
    std::string why = worker_failure(task_id).value_or("the dot worker ended without a report (" +
                                                      util::status_words(*wait_status) + ")");
    dot_tasks::finish(dot_tasks::reports_dir(dot::home()), dot::TaskRequest{}, task_id, fail(std::move(why)));
    return;
  }
  line.result = wait_status ? "interrupted, the dot worker was stopped (" + util::status_words(*wait_status) + ")"
                            : std::string(dot_cli::kInterrupted);
  line.ts = dot::task_log::now();
  if (auto recorded = record_line(line); !recorded) {
    std::fprintf(stderr, "corvandel api: task %s: %s\n", task_id.c_str(), recorded.error().full_message().c_str());
  }
}

}  // namespace

// Shared by runs_, the waiter thread and the watcher's copies, so it outlives its removal from
// runs_ for as long as one of them still uses it.
struct Tasks::Run {
  std::string task_id;
  std::string project_id;
  // Last told to the feed; under told_mutex_.
  std::string status;
  std::optional<util::Child> child;  // none for a run an earlier engine started
  // Closing it gives the worker the end of its standard input. It must stay open for the whole
  // run.
  util::UniqueFd lease;              // the write end of the worker's standard input
  // Held until settle lets it go; an adopted run has none.
  std::optional<dot::global::Slot> slot;
  task_records::RunRecord record;
};

Result<std::unique_ptr<Tasks>> Tasks::start() {
  std::unique_ptr<Tasks> tasks(new Tasks());
  tasks->adopt_earlier_runs();
  // The thread keeps this raw pointer, which stays valid when the unique_ptr is moved to the
  // caller because the object itself does not move.
  Tasks* self = tasks.get();
  tasks->watcher_ = TRY(util::OwnedThread::start("api tasks", [self](std::stop_token stop) { self->watch(stop); }));
  return tasks;
}

Tasks::~Tasks() {
  {
    // The leases are closed before the join because a waiter with a child does not look at its
    // stop token: it returns only once the worker's output ends. The lock is given up first, as
    // settle needs it on those same threads and the join would otherwise never end.
    std::lock_guard lock(mutex_);
    for (auto& [id, run] : runs_) run->lease.reset();
  }
  waiters_.stop_and_join();
}

void Tasks::adopt_earlier_runs() {
  for (task_records::RunRecord& record : task_records::runs()) {
    auto run = std::make_shared<Run>();
    run->task_id = record.task_id;
    run->project_id = record.project_id;
    run->record = std::move(record);
    auto line = task_line(run->task_id);
    // Starting from the log's present status means a change made before the adoption is not told
    // as a move. Without a readable line the run counts as running.
    run->status = line && *line ? dot_tasks::status_word((*line)->result) : std::string(kRunning);
    {
      std::lock_guard lock(mutex_);
      // Entered before its waiter starts: a worker that is already gone is settled at once, and
      // settle's erase must find the entry, or it would stay in runs_.
      runs_.emplace(run->task_id, run);
    }
    auto started = waiters_.start("api adopted", [this, run](std::stop_token stop) { wait_for_worker(run, stop); });
    if (!started) settle(run, "", std::nullopt);
  }
}

Reply Tasks::list(const workspace_projects::Project& project) {
  std::optional<fs::path> root = dot::global::repo_root(project.folder);
  ordered_json listed = ordered_json::array();
  // A folder outside a repository has an empty list, not an error, though create refuses to add a
  // task there.
  if (root) {
    auto lines = [&]() -> Result<std::vector<TaskLine>> {
      TaskLog log = TRY(TaskLog::open_default_for_reading());
      return log.recent(util::path_text(*root), kListedTasks);
    }();
    if (!lines) return internal_error(lines.error());
    const fs::path home = dot::home();
    for (TaskLine& line : *lines) listed.push_back(task_json(dot_tasks::task_view(home, std::move(line)), project.id));
  }
  return json_reply({{"tasks", std::move(listed)}});
}

Reply Tasks::create(const workspace_projects::Project& project, std::string_view body) {
  auto wanted = read_new_task(body);
  if (!wanted) return std::move(wanted).error();
  std::optional<fs::path> root = dot::global::repo_root(project.folder);
  if (!root) return error_reply(kNotRepository);
  dot::TaskRequest request;
  request.task = wanted->title;
  request.agent = wanted->agent;
  const std::string id = util::new_uuid_v4();
  TaskLine line = dot_tasks::placeholder(request, id, *root);
  // Replaces the placeholder's own result, since run() starts a task only while its status is
  // "created".
  line.result = std::string(kCreated);
  task_records::TaskRecord record{id, project.id, wanted->title, std::nullopt};
  if (wanted->agent) record.dot_id = std::string(model::id(*wanted->agent));
  // The record comes before the log line because run() needs both. If the line then fails, the
  // leftover record is harmless to get() and run(): they look in the log first and answer that the
  // task is unknown.
  if (auto saved = task_records::save_task(record); !saved) return internal_error(saved.error());
  if (auto recorded = record_line(line); !recorded) return internal_error(recorded.error());
  ordered_json task = task_json(dot_tasks::task_view(dot::home(), std::move(line)), project.id);
  tell_feed(project.id, "task", {{"task", task}});
  return json_reply(task, 201);
}

Reply Tasks::get(std::string_view task_id) {
  auto line = task_line(std::string(task_id));
  if (!line) return internal_error(line.error());
  if (!*line) return error_reply(kUnknownTask);
  std::optional<std::string> project_id = project_of(**line);
  return json_reply(task_json(dot_tasks::task_view(dot::home(), std::move(**line)), project_id));
}

Reply Tasks::run(std::string_view task_id) {
  const std::string id(task_id);
  // One start at a time: two callers cannot both find the task created.
  std::unique_lock lock(mutex_);
  auto found = task_line(id);
  if (!found) return internal_error(found.error());
  if (!*found) return error_reply(kUnknownTask);
  TaskLine line = std::move(**found);
  if (dot_tasks::status_word(line.result) != kCreated) return error_reply(kAlreadyRun);
  auto record = task_records::load_task(id);
  if (!record) return internal_error(record.error());
  if (!*record) return error_reply(kAlreadyRun);

  const fs::path home = dot::home();
  // Zero seconds means no waiting for a free slot: the caller is refused at once, and the task
  // stays "created" and can be run later.
  auto slot = dot::global::Slot::acquire(home, dot::global::kRunSlots, std::chrono::seconds(0));
  if (!slot) return error_reply(kSlotsTaken);
  auto program = desktop_program("runs dot's tasks");
  if (!program) return error_reply(503, "unavailable", program.error().message(), false);

  auto run = std::make_shared<Run>();
  run->task_id = id;
  run->project_id = (*record)->project_id;
  run->status = std::string(kRunning);
  run->slot = std::move(*slot);

  // Gathers the steps that can fail into one result. The lease's read end and the log's descriptor
  // belong to this scope and are closed here when it ends, so the engine keeps only the lease's
  // write end.
  auto started = [&]() -> Result<void> {
    util::Pipe lease = TRY(util::make_pipe());
    TRY(util::create_private_directories(worker_log(id).parent_path()));
    // Emptied at each start, so that worker_failure cannot find a sentence from an earlier
    // attempt.
    util::UniqueFd log = TRY(util::open_fd(worker_log(id).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
    util::Command command(*program);
    command.args({"do", "--json", "--project", line.project});
    if ((*record)->dot_id) command.args({"--agent", *(*record)->dot_id});
    // The "--" keeps a title such as "--json" from being taken for an option.
    command.args({"--", (*record)->title});
    // Process group 0 puts the worker in a new group whose id is its own process id; the killpg
    // below depends on that.
    command.current_dir(line.project)
        .env("CORVANDEL_DOT_TASK_ID", id)
        .env(std::string(dot_cli::kLeaseVariable), std::string(dot_cli::kLeaseOnStdin))
        .stdin_fd(lease.read.get())
        .stdout_mode(util::Stdio::Piped)
        .stderr_fd(log.get())
        .process_group(0);
    // Running before the worker starts: its own lines come later.
    line.result = std::string(kRunning);
    line.ts = dot::task_log::now();
    TRY(record_line(line));
    auto child = util::spawn(command);
    if (!child) {
      // Back to "created", or the task would read as running with no worker and every later run()
      // would be refused.
      line.result = std::string(kCreated);
      (void)record_line(line);
      return fail(std::move(child).error().context("the dot worker could not start"));
    }
    run->lease = std::move(lease.write);
    // The id is read before the child is moved into the run. An unreadable start time is stored as
    // 0.
    run->record = {id, run->project_id, child->id(), task_records::process_started(child->id()).value_or(0)};
    run->child = std::move(*child);
    // Failing to save does not stop the worker: this engine can still wait for it, but a later
    // engine would not find the run.
    if (auto saved = task_records::save_run(run->record); !saved) {
      std::fprintf(stderr, "corvandel api: the run of %s is not recorded: %s\n", id.c_str(),
                   saved.error().full_message().c_str());
    }
    return {};
  }();
  if (!started) return internal_error(started.error());

  // The entry and the "created" to "running" event both come before the waiter and under the lock.
  // The watcher cannot see the run until the lock is free, so it tells no later move ahead of this
  // one.
  runs_.emplace(id, run);
  tell_feed(run->project_id, "moved",
            {{"task_id", id}, {"from", kCreated}, {"to", kRunning}, {"result", line.result}});
  auto waiting = waiters_.start("api run", [this, run](std::stop_token stop) { wait_for_worker(run, stop); });
  if (!waiting) {
    // Without its waiter the worker is stopped at once and the task settled.
    (void)::killpg(run->child->id(), SIGKILL);
    auto status = run->child->wait();
    // settle takes mutex_ itself, so it must be free before the call.
    lock.unlock();
    settle(run, "", status ? std::optional<int>(*status) : std::nullopt);
    return internal_error(waiting.error());
  }
  return json_reply(task_json(dot_tasks::task_view(home, std::move(line)), run->project_id));
}

void Tasks::watch(const std::stop_token& stop) {
  while (!util::sleep_unless_stopped(stop, kWatchEvery)) {
    std::vector<std::shared_ptr<Run>> active;
    {
      // Only the pointers are copied under the lock; following reads the task log, which would
      // hold up run() and settle if done inside.
      std::lock_guard lock(mutex_);
      for (const auto& [id, run] : runs_) active.push_back(run);
    }
    for (const auto& run : active) follow(*run);
  }
}

void Tasks::follow(Run& run) {
  auto line = task_line(run.task_id);
  if (!line || !*line) return;
  const std::string status = dot_tasks::status_word((*line)->result);
  // The watcher and settle both come here. Comparing and updating under one lock keeps them from
  // both telling the same change, such as "running" to "interrupted".
  std::lock_guard told(told_mutex_);
  if (status == run.status) return;
  tell_feed(run.project_id, "moved",
            {{"task_id", run.task_id}, {"from", run.status}, {"to", status}, {"result", (*line)->result}});
  run.status = status;
}

void Tasks::wait_for_worker(const std::shared_ptr<Run>& run, const std::stop_token& stop) {
  if (run->child) {
    // Output is read to its end before the wait: a worker stuck on a full pipe would never exit,
    // and the wait would not return.
    std::string output = read_worker_output(run->child->stdout_pipe().get());
    auto status = run->child->wait();
    settle(run, output, status ? std::optional<int>(*status) : std::nullopt);
    return;
  }
  // An adopted worker is not this process's child and cannot be waited for, so its start time is
  // polled. Its output and exit status are out of reach, hence the empty values given to settle.
  while (task_records::alive(run->record)) {
    // Going away: the next engine settles the run.
    if (util::sleep_unless_stopped(stop, kWatchEvery)) return;
  }
  settle(run, "", std::nullopt);
}

// Order matters: the outcome goes into the log, then to the feed, and only then is the run record
// removed. An engine that stops in between leaves the record, and the next one adopts the run
// again.
void Tasks::settle(const std::shared_ptr<Run>& run, const std::string& output, std::optional<int> wait_status) {
  const fs::path home = dot::home();
  auto report = output.empty() ? Result<dot::report::Report>(fail("no report")) : dot::report::parse_report(output);
  if (report) {
    dot::TaskRequest request;
    dot_tasks::finish(dot_tasks::reports_dir(home), request, run->task_id, *report);
  } else if (auto line = task_line(run->task_id); line && *line && unfinished_status(dot_tasks::status_word((*line)->result))) {
    // Reached only while the log still shows unfinished work; an outcome already written there is
    // left as it is.
    record_ended(run->task_id, std::move(**line), run->child ? wait_status : std::nullopt);
  }
  // After the outcome is in the log, so that the feed hears of the move before the report.
  follow(*run);
  if (report) {
    tell_feed(run->project_id, "report", {{"task_id", run->task_id}, {"report", report_json(*report)}});
  }
  task_records::remove_run(run->task_id);
  std::error_code ec;
  // Only now, since record_ended reads the worker's failure from this file.
  fs::remove(worker_log(run->task_id), ec);
  std::lock_guard lock(mutex_);
  // The slot is freed last, once nothing of the run is left to write. The caller's shared pointer
  // keeps the run alive past the erase.
  run->slot.reset();
  runs_.erase(run->task_id);
}

}  // namespace corvandel::sidecar::tasks
