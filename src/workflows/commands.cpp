/*
 * Connects the task commands of the page to the workflow store of a project. Listing, saving and
 * reading tasks are short functions over a store that with_store supplies, while the run commands
 * find the project from the window and open the store on the blocking pool themselves. Starting
 * and resuming a run have two halves: the first records a run in the store, the second, launch(),
 * hands that run on to be started in a terminal. Failures travel as Outcome, and each function
 * returns at the first one it meets, so the order of the steps decides what has already been
 * written by then.
 */
#include "src/workflows/commands.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/util/uuid.h"
#include "core/work/workflows/workflows.h"
#include "src/shell/command_args.h"
#include "src/state/desktop_state.h"
#include "src/terminals/commands.h"
#include "src/workflows/launch.h"
#include "src/workflows/project_store.h"

namespace corvandel::desktop_workflows {

namespace {

namespace fs = std::filesystem;
using shell::Failure;
using shell::Outcome;
using state::DesktopState;
using workflows::WorkflowStore;

nlohmann::ordered_json revisions_json(const std::vector<workflows::TaskRevision>& revisions) {
  // Set to an array explicitly, because a default-constructed JSON value is null and an empty list
  // would then be sent as null instead of [].
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& revision : revisions) list.push_back(workflows::task_revision_json(revision));
  return list;
}

nlohmann::ordered_json runs_json(const std::vector<workflows::TaskRun>& runs) {
  // An array from the start for the same reason as in revisions_json: a project without runs
  // answers [].
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& run : runs) list.push_back(workflows::task_run_json(run));
  return list;
}

// Reads the runs twice. The first pass finds those that have no agent session yet and tries to
// capture one for each; the second read supplies the answer.
Outcome<nlohmann::ordered_json> list_task_runs(shell::App& app, const shell::Window& window,
                                               const std::shared_ptr<DesktopState>& desktop) {
  auto project = window_project(window, *desktop);
  if (!project) return Failure(std::move(project).error());
  // Borrows `desktop` from this frame but owns the project path. Borrowing holds because the pool
  // call hands back the finished result, so the work is over before this function returns.
  return terminals::on_blocking_pool(app, [&desktop, project = std::move(*project)]() -> Outcome<nlohmann::ordered_json> {
    auto store = WorkflowStore::open(desktop->workflow_dir);
    if (!store) return Failure(store.error().message());
    auto first = outermost(store->runs(project));
    if (!first) return Failure(std::move(first).error());
    // A session the agent saved since the last look is shown at once.
    for (const auto& run : *first) {
      // Best effort: the result is dropped, so a run whose session cannot be captured is still
      // listed and does not fail the whole command. Runs that have a session already are skipped.
      if (!run.native_session) (void)capture_binding(desktop, project, run.id);
    }
    // `first` was read before the captures, so only a fresh read can show what they stored.
    auto listed = outermost(store->runs(project));
    if (!listed) return Failure(std::move(listed).error());
    return runs_json(*listed);
  });
}

// Keeps the open store together with the run just recorded in it, so launch_task_run can go on
// with that store instead of opening another. launch() moves both out, after which a NewRun is
// used up.
struct NewRun {
  WorkflowStore store;
  workflows::TaskRun run;
};

// The shared second half of run_task and resume_task_run, which differ here only in `resume`. It
// takes the whole Outcome, so a failure to record the run comes back unchanged and neither caller
// has to test for it. When starting fails after that, the run has already been recorded by the
// first half.
Outcome<nlohmann::ordered_json> launch(shell::App& app, const shell::Window& window,
                                       const std::shared_ptr<DesktopState>& desktop, Outcome<NewRun> created,
                                       std::uint16_t cols, std::uint16_t rows, bool resume) {
  if (!created) return Failure(std::move(created).error());
  auto started = launch_task_run(app, window, desktop, std::move(created->store), std::move(created->run), cols,
                                 rows, resume);
  if (!started) return Failure(std::move(started).error());
  return desktop_daemon::started_terminal_json(*started);
}

// Starts a saved revision of a task as a new run: checks the ids and skills, records the run, then
// launches it. The store work is done on the blocking pool, and launch() is called only after that
// has finished.
Outcome<nlohmann::ordered_json> run_task(shell::App& app, const shell::Window& window,
                                         const std::shared_ptr<DesktopState>& desktop, const ScanSkills& scan,
                                         const std::string& revision_id, const std::string& request,
                                         const std::string& session_id, std::uint16_t cols, std::uint16_t rows) {
  // Tested before anything else, so a malformed id neither picks a project nor leaves a run behind
  // in the store.
  if (!util::is_uuid(session_id)) return Failure(terminals::kInvalidSessionId);
  auto project = chosen_project(window, *desktop);
  if (!project) return Failure(std::move(project).error());
  // Captures the arguments by reference, which relies on the pool call finishing the work before
  // it returns; only the project path is moved in.
  auto created = terminals::on_blocking_pool(app, [&, project = std::move(*project)]() -> Outcome<NewRun> {
    auto store = WorkflowStore::open(desktop->workflow_dir);
    if (!store) return Failure(store.error().message());
    // Loaded only for its skill list. begin_run below is given the id, not this object.
    auto revision = outermost(store->revision(project, revision_id));
    if (!revision) return Failure(std::move(revision).error());
    // The skills were checked when the task was saved, but the project may have changed since.
    // Testing again before begin_run means that a missing skill leaves no recorded run that could
    // not start.
    if (auto skills = validate_skills(scan, project, revision->config.skills); !skills) return Failure(skills.error());
    auto run = outermost(store->begin_run(project, revision_id, session_id, request));
    if (!run) return Failure(std::move(run).error());
    return NewRun{std::move(*store), std::move(*run)};
  });
  return launch(app, window, desktop, std::move(created), cols, rows, false);
}

// Follows the path of run_task with an earlier run in place of a revision and a request. `run_id`
// names that earlier run; what gets launched is the run the store returns for it.
Outcome<nlohmann::ordered_json> resume_task_run(shell::App& app, const shell::Window& window,
                                                const std::shared_ptr<DesktopState>& desktop,
                                                const std::string& run_id, const std::string& session_id,
                                                std::uint16_t cols, std::uint16_t rows) {
  // Comes first for the same reason as in run_task: begin_resumed_run must not be handed a
  // malformed id.
  if (!util::is_uuid(session_id)) return Failure(terminals::kInvalidSessionId);
  auto project = window_project(window, *desktop);
  if (!project) return Failure(std::move(project).error());
  auto created = terminals::on_blocking_pool(app, [&, project = std::move(*project)]() -> Outcome<NewRun> {
    auto store = WorkflowStore::open(desktop->workflow_dir);
    if (!store) return Failure(store.error().message());
    auto run = outermost(store->begin_resumed_run(project, run_id, session_id));
    if (!run) return Failure(std::move(run).error());
    return NewRun{std::move(*store), std::move(*run)};
  });
  // The final `true` is what tells launch_task_run to resume instead of starting afresh.
  return launch(app, window, desktop, std::move(created), cols, rows, true);
}

using StoreAnswer = Outcome<nlohmann::ordered_json>;

// Has just the two parameters with_store passes on, so it can be registered directly; the
// functions below need more and are wrapped in lambdas.
StoreAnswer list_tasks(WorkflowStore& store, const fs::path& project) {
  auto listed = outermost(store.list(project));
  if (!listed) return Failure(std::move(listed).error());
  return revisions_json(*listed);
}

// A missing task id or expected revision is passed on as empty, and the store decides what that
// means. On success the answer is the revision as the store returned it, not the config that was
// sent.
StoreAnswer save_task(WorkflowStore& store, const fs::path& project, const ScanSkills& scan,
                      std::optional<std::string> task_id, std::optional<std::string> expected,
                      workflows::TaskConfig config) {
  // A skill that cannot be used stops the save before anything is written.
  if (auto skills = validate_skills(scan, project, config.skills); !skills) return Failure(skills.error());
  // The moves have to stay below the skill check, which still reads config.skills.
  auto saved = outermost(store.save(project, std::move(task_id), std::move(expected), std::move(config)));
  if (!saved) return Failure(std::move(saved).error());
  return workflows::task_revision_json(*saved);
}

StoreAnswer task_history(WorkflowStore& store, const fs::path& project, const std::string& task_id) {
  auto history = outermost(store.history(project, task_id));
  if (!history) return Failure(std::move(history).error());
  return revisions_json(*history);
}

StoreAnswer task_revision(WorkflowStore& store, const fs::path& project, const std::string& revision_id) {
  auto revision = outermost(store.revision(project, revision_id));
  if (!revision) return Failure(std::move(revision).error());
  return workflows::task_revision_json(*revision);
}

}  // namespace

// The command names and argument keys are the contract with the page. Extracted arguments reach a
// handler by position, so the order in params() must match the lambda's parameters: with "runId"
// and "sessionId" both strings, swapping them would still compile. The handlers that need `scan`
// hold their own copy, as they outlive this call.
void register_task_commands(shell::CommandTable& table, ScanSkills scan) {
  using shell::StateRef;
  using shell::WindowPtr;
  shell::add_async(table, "list_tasks",
                   shell::params(shell::app(), shell::calling_window(), shell::state<DesktopState>()),
                   [](shell::App& app, const WindowPtr& window, const StateRef<DesktopState>& desktop) {
                     return with_store(app, *window, desktop, list_tasks);
                   });
  shell::add_async(
      table, "save_task",
      shell::params(shell::app(), shell::calling_window(), shell::state<DesktopState>(),
                    shell::optional_arg<std::string>("taskId"), shell::optional_arg<std::string>("expectedRevision"),
                    shell::arg("config", &workflows::read_task_config)),
      [scan](shell::App& app, const WindowPtr& window, const StateRef<DesktopState>& desktop,
             std::optional<std::string> task_id, std::optional<std::string> expected, workflows::TaskConfig config) {
        // The inner lambda borrows the handler's arguments and moves three of them out, so it may
        // run only once and must be done before the handler returns. `scan` is merely read and
        // stays usable for the next call.
        return with_store(app, *window, desktop, [&](WorkflowStore& store, const fs::path& project) {
          return save_task(store, project, scan, std::move(task_id), std::move(expected), std::move(config));
        });
      });
  shell::add_async(table, "task_history",
                   shell::params(shell::app(), shell::calling_window(), shell::state<DesktopState>(),
                                 shell::arg<std::string>("taskId")),
                   [](shell::App& app, const WindowPtr& window, const StateRef<DesktopState>& desktop,
                      const std::string& task_id) {
                     // Wrapped only to add the task id to the two arguments with_store provides;
                     // the id is borrowed from the handler for the length of the call.
                     return with_store(app, *window, desktop, [&](WorkflowStore& store, const fs::path& project) {
                       return task_history(store, project, task_id);
                     });
                   });
  shell::add_async(table, "task_revision",
                   shell::params(shell::app(), shell::calling_window(), shell::state<DesktopState>(),
                                 shell::arg<std::string>("revisionId")),
                   [](shell::App& app, const WindowPtr& window, const StateRef<DesktopState>& desktop,
                      const std::string& revision_id) {
                     return with_store(app, *window, desktop, [&](WorkflowStore& store, const fs::path& project) {
                       return task_revision(store, project, revision_id);
                     });
                   });
  shell::add_async(table, "list_task_runs",
                   shell::params(shell::app(), shell::calling_window(), shell::state<DesktopState>()),
                   [](shell::App& app, const WindowPtr& window, const StateRef<DesktopState>& desktop) {
                     // Passes the shared pointer itself, because list_task_runs hands it on to
                     // capture_binding; with_store takes the StateRef instead.
                     return list_task_runs(app, *window, desktop.shared());
                   });
  shell::add_async(
      table, "run_task",
      shell::params(shell::app(), shell::calling_window(), shell::state<DesktopState>(),
                    shell::arg<std::string>("revisionId"), shell::arg<std::string>("request"),
                    shell::arg<std::string>("sessionId"), shell::arg<std::uint16_t>("cols"),
                    shell::arg<std::uint16_t>("rows")),
      [scan](shell::App& app, const WindowPtr& window, const StateRef<DesktopState>& desktop,
             const std::string& revision_id, const std::string& request, const std::string& session_id,
             std::uint16_t cols, std::uint16_t rows) {
        return run_task(app, *window, desktop.shared(), scan, revision_id, request, session_id, cols, rows);
      });
  shell::add_async(table, "resume_task_run",
                   shell::params(shell::app(), shell::calling_window(), shell::state<DesktopState>(),
                                 shell::arg<std::string>("runId"), shell::arg<std::string>("sessionId"),
                                 shell::arg<std::uint16_t>("cols"), shell::arg<std::uint16_t>("rows")),
                   [](shell::App& app, const WindowPtr& window, const StateRef<DesktopState>& desktop,
                      const std::string& run_id, const std::string& session_id, std::uint16_t cols,
                      std::uint16_t rows) {
                     // Gets no `scan`, unlike run_task, since resume_task_run reads no skill list.
                     return resume_task_run(app, *window, desktop.shared(), run_id, session_id, cols, rows);
                   });
}

}  // namespace corvandel::desktop_workflows
