/*
 * Starts a task run in a terminal tab and keeps the run's stored record in step with that tab.
 * launch_task_run wraps the window's event sink so that the exit is recorded, starts the tab and
 * its watch, then writes the outcome to the store. The status update and the exit share one
 * connection behind RunStore's mutex, while prepare_run_launch and capture_binding open their own.
 * The token that prepare_run_launch stores is what capture_binding later matches, on the watch
 * thread and once more after the exit. Those threads hold the desktop weakly and stop when it is
 * gone.
 */
#include "src/workflows/launch.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/agents/adapters/install.h"
#include "core/terminal/terminal/launch.h"
#include "src/applog/applog.h"
#include "src/shell/blocking.h"
#include "src/terminals/commands.h"
#include "src/terminals/events.h"

namespace corvandel::desktop_workflows {

namespace {

namespace fs = std::filesystem;
using Failure = tl::unexpected<std::string>;

// Five waits of 1 s and 115 of 5 s make 580 s of sleeping, a little under ten minutes, before the
// watch gives up.
constexpr int kWatchAttempts = 120;
// Stored on the run when it has a token but no binding in the desktop's list carries it.
constexpr const char* kUnavailableBinding =
    "The original native binding is unavailable in this app session. This run cannot safely resume; no "
    "latest-session fallback is used.";

// The run's connection, shared by the launch's status update and the tab's
// exit recording.
struct RunStore {
  explicit RunStore(workflows::WorkflowStore opened) : store(std::move(opened)) {}
  // Held around each call on `store`, because the tab can exit while its launch is still being
  // recorded.
  std::mutex mutex;
  workflows::WorkflowStore store;
};

// A last attempt once the tab has ended, on a thread the desktop owns.
void capture_once_more(const std::weak_ptr<state::DesktopState>& desktop, const fs::path& project,
                       const std::string& run_id) {
  // The strong pointer lasts for this call only. The thread gets the weak one, and copies of the
  // path and id, since the references end with the caller.
  auto reached = desktop.lock();
  if (!reached) return;
  auto started = reached->task_watches.start("task-capture", [desktop, project, run_id] {
    (void)capture_binding(desktop, project, run_id);
  });
  if (!started) applog::write("Task run " + run_id + " got no capture after its exit: " + started.error().message());
}

// The window's sink with the run's bookkeeping: a real exit is recorded
// before the window sees it.
terminals::EventSink run_event_sink(std::shared_ptr<RunStore> store, std::string run_id,
                                    std::weak_ptr<state::DesktopState> desktop, fs::path project,
                                    terminals::EventSink window_sink) {
  // The sink owns what it needs, as it goes on receiving events after launch_task_run has
  // returned. Its share of `store` keeps the connection open until then.
  return [store = std::move(store), run_id = std::move(run_id), desktop = std::move(desktop),
          project = std::move(project), window_sink = std::move(window_sink)](const terminals::TerminalEvent& event) {
    const auto* exit = std::get_if<terminals::TerminalExit>(&event);
    // A detached exit does not finish the run: it goes to the window but is not recorded and
    // starts no capture.
    const bool finished = exit != nullptr && !exit->detached;
    if (finished) {
      // The inner lambda limits the lock to the finish call, so the window's sink is not called
      // with the mutex held.
      Result<void> recorded = [&] {
        std::lock_guard lock(store->mutex);
        return store->store.finish(run_id, exit->code);
      }();
      // A failed write is reported ahead of the exit and does not hold the exit back.
      if (!recorded) {
        window_sink(terminals::TaskHistoryError{"Could not record task session exit: " + recorded.error().message()});
      }
    }
    window_sink(event);
    if (finished) capture_once_more(desktop, project, run_id);
  };
}

tl::expected<terminal::TerminalLaunch, std::string> resumed_launch(const workflows::TaskRun& run,
                                                                   const fs::path& folder) {
  const model::AgentName agent = run.revision.config.agent;
  // Must come before the dereference of `native_session` below.
  if (!run.native_session) return Failure("This task has no confirmed native session");
  std::optional<model::AgentInstall> install = adapters::install::detect(agent);
  if (!install) return Failure(std::string(model::id(agent)) + " is not installed");
  auto launch = run.native_session->prepare_resume(folder, agent, std::move(*install));
  if (!launch) return Failure(launch.error().message());
  return std::move(*launch);
}

// The agent's launch with its binding, the binding's token attached to the
// run and, for a known session, that session recorded.
tl::expected<terminal::TerminalLaunch, std::string> prepare_run_launch(const fs::path& workflow_dir,
                                                                       const workflows::TaskRun& run,
                                                                       const fs::path& folder, bool resume) {
  // A placeholder that both branches replace.
  tl::expected<terminal::TerminalLaunch, std::string> launch = Failure("no launch");
  if (resume) {
    launch = resumed_launch(run, folder);
  } else {
    auto fresh = terminal::TerminalLaunch::prepare_task(run.revision.config.agent, folder, workflows::task_prompt(run));
    launch = fresh ? tl::expected<terminal::TerminalLaunch, std::string>(std::move(*fresh))
                   : Failure(fresh.error().message());
  }
  if (!launch) return launch;
  // The token comes from the provider binding. Without one the run could not be matched to its
  // session later, so the launch fails before any tab starts.
  if (!launch->provider) return Failure("Task launch lacks a provider binding");
  auto store = workflows::WorkflowStore::open(workflow_dir);
  if (!store) return Failure(store.error().message());
  // Stored before the tab starts, so that the watch finds the token at its first attempt.
  if (auto attached = store->attach_native_token(folder, run.id, launch->provider->token); !attached) {
    return Failure(attached.error().message());
  }
  // When the origin is not exact, the session stays unrecorded here and is left to
  // capture_binding.
  if (launch->provider->origin.exact()) {
    if (auto recorded = store->record_native_binding(folder, run.id, *launch->provider); !recorded) {
      return Failure(recorded.error().message());
    }
  }
  return launch;
}

// The tab and its launch; any failure is the run's "launchFailed" text.
tl::expected<desktop_daemon::StartedTerminal, std::string> start_run_tab(
    shell::App& app, state::DesktopState& desktop, const std::shared_ptr<state::TerminalManager>& manager,
    const workflows::TaskRun& run, terminals::EventSink sink, std::uint16_t cols, std::uint16_t rows, bool resume) {
  auto agent = terminal::TerminalTarget::agent(run.revision.config.agent);
  // Reserved before the launch is prepared, because the reservation supplies the folder the agent
  // is prepared for.
  auto reservation = manager->reserve_in(agent, run.session_id, std::nullopt);
  if (!reservation) return Failure(std::move(reservation).error());
  fs::path folder = reservation->cwd();
  // `desktop` and `run` are captured by reference, which holds only because this call hands back
  // the finished result before going on.
  auto launch = shell::on_blocking_pool(app, [&desktop, &run, folder, resume] {
    return prepare_run_launch(desktop.workflow_dir, run, folder, resume);
  });
  if (!launch) return Failure(std::move(launch).error());
  return terminals::launch_registered(app, desktop, std::move(*launch), std::move(*reservation), cols, rows,
                                      std::move(sink), desktop_daemon::TabOwner::TaskRun);
}

// `desktop` starts the thread; `weak` is what the thread keeps, so that a watch does not prolong
// the desktop's life.
void start_watch(state::DesktopState& desktop, std::weak_ptr<state::DesktopState> weak, fs::path project,
                 std::string run_id) {
  auto started = desktop.task_watches.start(
      "task-watch", [weak = std::move(weak), project = std::move(project), run_id](std::stop_token stop) {
        watch_binding(stop, weak, project, run_id);
      });
  if (!started) applog::write("Task run " + run_id + " has no native-session watch: " + started.error().message());
}

Result<void> record_launch(RunStore& store, const std::string& run_id,
                           const tl::expected<desktop_daemon::StartedTerminal, std::string>& outcome) {
  std::lock_guard lock(store.mutex);
  if (outcome) return store.store.mark_running(run_id);
  return store.store.mark_failed(run_id, outcome.error());
}

}  // namespace

tl::expected<desktop_daemon::StartedTerminal, std::string> launch_task_run(
    shell::App& app, const shell::Window& window, const std::shared_ptr<state::DesktopState>& desktop,
    workflows::WorkflowStore store, workflows::TaskRun run, std::uint16_t cols, std::uint16_t rows, bool resume) {
  // Shared because the exit sink still needs the connection after this function ends.
  auto shared = std::make_shared<RunStore>(std::move(store));
  // Stays empty when the manager or the sink cannot be had; the history error below then goes to
  // the log.
  std::optional<terminals::EventSink> window_sink;
  // Early returns leave only this lambda, so each failure inside it still reaches the recording
  // step below.
  tl::expected<desktop_daemon::StartedTerminal, std::string> outcome = [&]()
      -> tl::expected<desktop_daemon::StartedTerminal, std::string> {
    auto manager = desktop->manager(window);
    if (!manager) return Failure(std::move(manager).error());
    fs::path project = (*manager)->cwd();
    auto sink = terminals::event_sink(window, desktop);
    if (!sink) return Failure(std::move(sink).error());
    // Copied first, since the original is moved into the run's sink on the next line.
    window_sink = *sink;
    auto run_sink = run_event_sink(shared, run.id, desktop, project, std::move(*sink));
    auto started = start_run_tab(app, *desktop, *manager, run, std::move(run_sink), cols, rows, resume);
    if (started) start_watch(*desktop, desktop, project, run.id);
    return started;
  }();
  // A run that never reached its tab is "launchFailed" too, so that no run
  // stays "launching" for good.
  auto recorded = shell::on_blocking_pool(app, [&]() -> tl::expected<void, std::string> {
    auto updated = record_launch(*shared, run.id, outcome);
    if (!updated) return Failure(updated.error().message());
    return {};
  });
  // A failed history write is reported but leaves `outcome` as it is: the tab may already be
  // running.
  if (!recorded) {
    std::string text = "Could not update task run history: " + recorded.error();
    if (window_sink) {
      (*window_sink)(terminals::TaskHistoryError{std::move(text)});
    } else {
      applog::write(text);
    }
  }
  return outcome;
}

tl::expected<bool, std::string> capture_binding(const std::weak_ptr<state::DesktopState>& weak,
                                                const fs::path& project, const std::string& run_id) {
  auto desktop = weak.lock();
  // With the desktop gone there is nothing to capture into, and true ends the watch.
  if (!desktop) return true;
  auto store = workflows::WorkflowStore::open(desktop->workflow_dir);
  if (!store) return Failure(store.error().message());
  auto run = store->run(project, run_id);
  if (!run) return Failure(run.error().message());
  // Already recorded, by an exact launch or an earlier attempt.
  if (run->native_session) return true;
  auto token = store->native_token(project, run_id);
  if (!token) return Failure(token.error().message());
  if (!*token) return true;
  // `own` points into this vector, so it has to outlive the resolve call.
  std::vector<desktop_handoff::ProviderSessionBinding> bindings = desktop->bindings.all();
  const desktop_handoff::ProviderSessionBinding* own = nullptr;
  for (const auto& binding : bindings) {
    // There is no break: if several bindings carry the token, the last one is used.
    if (binding.token == **token) own = &binding;
  }
  if (own == nullptr) {
    if (auto noted = store->record_binding_error(project, run_id, kUnavailableBinding); !noted) {
      return Failure(noted.error().message());
    }
    return true;
  }
  auto resolved = own->resolve(bindings);
  if (!resolved) {
    auto noted =
        store->record_binding_error(project, run_id, "Native identity is not confirmed: " + resolved.error().message());
    if (!noted) return Failure(noted.error().message());
    // The reason is stored at each unresolved attempt. An open binding answers false and is tried
    // again; a closed one answers true, as waiting longer is pointless.
    return own->closed_at.has_value();
  }
  if (auto recorded = store->record_native_binding(project, run_id, *resolved); !recorded) {
    return Failure(recorded.error().message());
  }
  // Comes after the store write, both because a failed write returns first and because this moves
  // `resolved` away.
  desktop->record_binding(std::move(*resolved));
  return true;
}

void watch_binding(const std::stop_token& stop, const std::weak_ptr<state::DesktopState>& desktop,
                   const fs::path& project, const std::string& run_id) {
  using std::chrono::seconds;
  for (int attempt = 0; attempt < kWatchAttempts; ++attempt) {
    auto done = capture_binding(desktop, project, run_id);
    // A failed capture ends the watch just as a finished one does; `done` is tested before it is
    // read.
    if (!done || *done) return;
    // Attempts 0 to 4 wait 1 s, later ones 5 s. A stop request during the wait ends the watch.
    if (util::sleep_unless_stopped(stop, attempt < 5 ? seconds(1) : seconds(5))) return;
  }
}

}  // namespace corvandel::desktop_workflows
