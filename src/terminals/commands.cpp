/*
 * Answers the terminal commands of a project window: start, list, attach, write, resize and close.
 * Starting and attaching both check the tab id, find the window's TerminalManager, reserve the id,
 * build an event sink and do the slow part on the blocking pool. subscribe_terminal_events has to
 * come before them and before a close, because event_sink refuses a window without a channel.
 * Writing and resizing go straight to the manager. A launch records its provider binding in the
 * desktop state, and a close or the sink's callback marks it closed.
 */
#include "src/terminals/commands.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "core/agents/adapters/install.h"
#include "core/agents/model/agent_name.h"
#include "core/base/util/paths.h"
#include "core/base/util/uuid.h"
#include "core/work/workflows/native_runs.h"
#include "src/chat/mcp_secrets.h"
#include "src/chat_worktrees/chat_worktrees.h"
#include "src/daemon/bridge.h"
#include "src/file_operations/file_operations.h"
#include "src/shell/command_args.h"
#include "src/state/window_registry.h"

namespace corvandel::terminals {

namespace {

using shell::Failure;
using shell::Outcome;
namespace fs = std::filesystem;

// What start_terminal hands to prepare(). A true `fresh` and a `native_session` exclude each
// other; a missing `fresh` counts as false.
struct StartRequest {
  terminal::TerminalTarget target;
  std::optional<bool> fresh;
  std::optional<workflows::NativeTaskSession> native_session;
};

// Needs request.native_session to be set, which prepare() checks. A saved conversation is resumed
// only with the agent it belongs to and in its own folder, so a mismatch in either is refused.
Result<terminal::TerminalLaunch> resume_saved(const StartRequest& request, const fs::path& folder) {
  const workflows::NativeTaskSession& session = *request.native_session;
  std::optional<model::AgentInstall> install = adapters::install::detect(session.agent);
  if (!install) return fail(std::string(model::id(session.agent)) + " is not installed");
  // Must come before the next check, which dereferences agent_name(): a shell has none.
  if (request.target.is_shell()) return fail("A shell has no provider conversation to resume");
  if (*request.target.agent_name() != session.agent || !util::same_path(session.cwd, folder)) {
    return fail("The selected conversation belongs to another provider or workspace");
  }
  return session.prepare_resume(folder, session.agent, std::move(*install));
}

// Picks one of three ways to build the launch: a saved conversation, a forced new one, or the
// target's default. A saved session with `fresh` true is refused; with `fresh` false or missing it
// is resumed. Errors are cut down to their message.
Outcome<terminal::TerminalLaunch> prepare(const StartRequest& request, const fs::path& folder) {
  const bool fresh = request.fresh.value_or(false);
  if (fresh && request.native_session) return Failure("Choose either a new conversation or a saved conversation");
  // Only a starting value; one of the three branches below replaces it.
  Result<terminal::TerminalLaunch> launch = fail("no launch");
  if (request.native_session) {
    launch = resume_saved(request, folder);
  } else if (fresh) {
    launch = terminal::TerminalLaunch::prepare_fresh(request.target, folder);
  } else {
    launch = terminal::TerminalLaunch::prepare(request.target, folder);
  }
  if (!launch) return Failure(launch.error().message());
  return std::move(*launch);
}

Outcome<nlohmann::ordered_json> start_terminal(shell::App& app, const shell::WindowPtr& window,
                                               const std::shared_ptr<state::DesktopState>& desktop,
                                               StartRequest request, const std::string& session_id,
                                               std::uint16_t cols, std::uint16_t rows,
                                               const std::optional<std::string>& cwd) {
  if (!util::is_uuid(session_id)) return Failure(kInvalidSessionId);
  // Stays none without a `cwd`, which makes reserve_in use the window's project folder. As a
  // custom folder is refused for agents, an agent tab starts in the project folder.
  std::optional<fs::path> folder;
  if (cwd) {
    if (!request.target.is_shell()) return Failure("A custom terminal directory is only supported for shells");
    auto valid = file_operations::validated_workspace_root(desktop->workflow_dir, *cwd, chat_worktrees::workspace_root_allowed);
    if (!valid) return Failure(std::move(valid).error());
    folder = std::move(*valid);
  }
  auto manager = desktop->manager(*window);
  if (!manager) return Failure(std::move(manager).error());
  // From here on an early return destroys the reservation and so gives the id back, until
  // launch_registered takes it over.
  auto reservation = (*manager)->reserve_in(request.target, session_id, std::move(folder));
  if (!reservation) return Failure(std::move(reservation).error());
  // Built before the launch, so a window without an event channel is refused before a program is
  // started.
  auto sink = event_sink(*window, desktop);
  if (!sink) return Failure(std::move(sink).error());
  // The reservation has fixed the folder, so a set_cwd from now on does not move this launch.
  fs::path tab_folder = reservation->cwd();
  // `request` is captured by reference, which works because this function waits for the result
  // before going on.
  auto launch = on_blocking_pool(app, [&request, tab_folder] { return prepare(request, tab_folder); });
  if (!launch) return Failure(std::move(launch).error());
  auto started = launch_registered(app, *desktop, std::move(*launch), std::move(*reservation), cols, rows,
                                   std::move(*sink), desktop_daemon::TabOwner::Window);
  if (!started) return Failure(std::move(started).error());
  return desktop_daemon::started_terminal_json(*started);
}

// The daemon sessions the window's project opened as its tabs, in creation
// order.
tl::expected<std::vector<daemon::SessionInfo>, std::string> window_project_tabs(
    shell::App& app, const state::TerminalManager& window) {
  // Copied once, so the check and the filter below use the same folder even if set_cwd runs while
  // the daemon answers.
  const fs::path project = window.cwd();
  // A window without a project has opened no tabs of its own.
  if (project.relative_path().empty()) return std::vector<daemon::SessionInfo>{};
  auto sessions = on_blocking_pool(app, [] { return desktop_daemon::sessions_from_daemon(); });
  if (!sessions) return tl::unexpected(std::move(sessions).error());
  return desktop_daemon::project_tabs(std::move(*sessions), project);
}

// Lists the sessions the window could still take up: those shown in a window or held by a launch
// are left out. The answer is a snapshot, so attach_terminal checks again when it reserves.
Outcome<nlohmann::ordered_json> list_project_terminals(shell::App& app, const shell::WindowPtr& window,
                                                       const std::shared_ptr<state::DesktopState>& desktop) {
  auto manager = desktop->manager(*window);
  if (!manager) return Failure(std::move(manager).error());
  auto tabs = window_project_tabs(app, **manager);
  if (!tabs) return Failure(std::move(tabs).error());
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  for (const daemon::SessionInfo& session : *tabs) {
    if (desktop->windows.shows(session.id)) continue;
    nlohmann::ordered_json tab;
    tab["daemonSessionId"] = session.id;
    tab["target"] = session.target;
    tab["cwd"] = util::path_text(session.cwd);
    listed.push_back(std::move(tab));
  }
  return listed;
}

// The daemon session id comes from the caller, so it is looked up among the project's own tabs,
// and a session of another project is refused. The target is taken from the daemon's record, not
// from the caller.
Outcome<nlohmann::ordered_json> attach_terminal(shell::App& app, const shell::WindowPtr& window,
                                                const std::shared_ptr<state::DesktopState>& desktop,
                                                const std::string& session_id, const std::string& daemon_session_id,
                                                std::uint16_t cols, std::uint16_t rows) {
  if (!util::is_uuid(session_id)) return Failure(kInvalidSessionId);
  auto manager = desktop->manager(*window);
  if (!manager) return Failure(std::move(manager).error());
  auto tabs = window_project_tabs(app, **manager);
  if (!tabs) return Failure(std::move(tabs).error());
  auto found = std::find_if(tabs->begin(), tabs->end(),
                            [&](const daemon::SessionInfo& session) { return session.id == daemon_session_id; });
  if (found == tabs->end()) return Failure("This project has no such terminal session");
  // Goes through the registry and not the manager, so that a session shown in another window is
  // refused too.
  auto reservation = desktop->windows.reserve_to_show(window->label(), found->target, session_id, found->id);
  if (!reservation) return Failure(std::move(reservation).error());
  auto sink = event_sink(*window, desktop);
  if (!sink) return Failure(std::move(sink).error());
  // `found` points into `tabs`, so `tabs` must live until the attach has returned. The lambda is
  // mutable because it moves the reservation and the sink on.
  auto started = on_blocking_pool(app, [&, reservation = std::move(*reservation), sink = std::move(*sink)]() mutable {
    return desktop_daemon::attach_existing(std::move(reservation), *found, cols, rows, app.main_thread(),
                                           std::move(sink));
  });
  if (!started) return Failure(std::move(started).error());
  return desktop_daemon::started_terminal_json(*started);
}

// Reading the binding and closing the tab can both ask the daemon, and the close may also wait for
// the process to end, so each runs on the blocking pool.
Outcome<void> close_terminal(shell::App& app, const shell::WindowPtr& window,
                             const std::shared_ptr<state::DesktopState>& desktop, const std::string& session_id) {
  if (!util::is_uuid(session_id)) return Failure(kInvalidSessionId);
  auto manager = desktop->manager(*window);
  if (!manager) return Failure(std::move(manager).error());
  // The binding is read before the close because afterwards the tab is gone and provider() would
  // fail.
  std::shared_ptr<state::TerminalManager> terminals = std::move(*manager);
  // Which binding the tab shows; a tab without one still closes.
  auto binding = on_blocking_pool(app, [&] { return terminals->provider(session_id); });
  // A window without a channel is refused here, before its daemon session is stopped.
  auto sink = event_sink(*window, desktop);
  if (!sink) return Failure(std::move(sink).error());
  auto closed = on_blocking_pool(app, [&] { return terminals->close(session_id, *sink); });
  if (!closed) return closed;
  // Reached only after a successful close; after a failed one the tab may still be running with
  // this binding.
  if (binding) desktop->mark_binding_closed(binding->token);
  return {};
}

// The manager is looked up only to refuse a window that has none. A second subscription replaces
// the first for sinks made from then on; existing sinks keep the channel they copied.
Outcome<void> subscribe(const shell::WindowPtr& window, state::DesktopState& desktop, shell::Channel events) {
  auto manager = desktop.manager(*window);
  if (!manager) return Failure(std::move(manager).error());
  std::lock_guard lock(desktop.terminal_channels.mutex);
  desktop.terminal_channels.by_window.insert_or_assign(window->label(), std::move(events));
  return {};
}

Outcome<void> write_terminal(const shell::WindowPtr& window, state::DesktopState& desktop,
                             const std::string& session_id, std::string data) {
  auto manager = desktop.manager(*window);
  if (!manager) return Failure(std::move(manager).error());
  auto input = (*manager)->input(session_id);
  if (!input) return Failure(std::move(input).error());
  // Differs from the failure above: the tab was found, but its queue takes nothing more.
  if (!input->send(std::move(data))) return Failure("Terminal session no longer accepts input");
  return {};
}

// Needs no check of the id's form, as an id that was not registered is simply not found. The same
// holds for write_terminal.
Outcome<void> resize_terminal(const shell::WindowPtr& window, state::DesktopState& desktop,
                              const std::string& session_id, std::uint16_t cols, std::uint16_t rows) {
  auto manager = desktop.manager(*window);
  if (!manager) return Failure(std::move(manager).error());
  return (*manager)->resize(session_id, cols, rows);
}

}  // namespace

// Builds the sink a tab reports through: one callback sends JSON to the window's channel, the
// other marks a provider binding closed.
tl::expected<EventSink, std::string> event_sink(const shell::Window& window,
                                                const std::shared_ptr<state::DesktopState>& desktop) {
  std::optional<shell::Channel> channel;
  {
    std::lock_guard lock(desktop->terminal_channels.mutex);
    auto found = desktop->terminal_channels.by_window.find(window.label());
    if (found == desktop->terminal_channels.by_window.end()) {
      return Failure("Register this window's terminal event channel before launching terminals");
    }
    // Copied under the lock, so that sending later needs neither the lock nor the table.
    channel = found->second;
  }
  // Weak, because the sink can outlive this call and must not keep the desktop state alive. Once
  // the state is gone, the callback does nothing.
  std::weak_ptr<state::DesktopState> state = desktop;
  return make_event_sink([channel = std::move(*channel)](std::string json) { return channel.send_json(std::move(json)); },
                         [state](const std::string& token) {
                           if (auto reached = state.lock()) reached->mark_binding_closed(token);
                         });
}

// Starts a prepared launch with its provider binding on record. The binding is entered before the
// start and taken out again if the start fails, so a failed launch leaves no entry behind.
tl::expected<desktop_daemon::StartedTerminal, std::string> launch_registered(
    shell::App& app, state::DesktopState& desktop, terminal::TerminalLaunch launch,
    state::LaunchReservation reservation, std::uint16_t cols, std::uint16_t rows, EventSink sink,
    desktop_daemon::TabOwner owner) {
  // Comes before launch.provider is read, so the binding recorded below is the one that stands
  // after this call.
  desktop_daemon::bound_provider_binding(launch);
  std::optional<std::string> recorded;
  if (launch.provider) {
    // Kept apart because `launch` is moved into the lambda, and the token is needed again if the
    // start fails.
    recorded = launch.provider->token;
    desktop.record_binding(*launch.provider);
  }
  // The captures are initialised on the calling thread, so app.main_thread() is called there and
  // the pool's work does not touch `app`.
  auto started = on_blocking_pool(
      app, [launch = std::move(launch), reservation = std::move(reservation), cols, rows, main_thread = app.main_thread(),
            sink = std::move(sink), owner]() mutable -> tl::expected<desktop_daemon::StartedTerminal, std::string> {
        // An agent finds the secrets its own MCP servers reference in its
        // environment; a shell gets none.
        if (const auto& agent = reservation.target().agent_name()) {
          chat::add_mcp_secrets({std::string(model::id(*agent))}, launch.command);
        }
        // The moves come last because the lines above still read the reservation's target and
        // change the launch's command.
        return desktop_daemon::launch_prepared(std::move(reservation), std::move(launch), cols, rows,
                                               std::move(main_thread), std::move(sink), owner);
      });
  if (!started && recorded) desktop.bindings.remove(*recorded);
  return started;
}

// Each parameter list must match its handler's arguments in order and type. The add_async handlers
// wait for work on the blocking pool; the add_sync ones finish without it.
void register_terminal_commands(shell::CommandTable& table) {
  using state::DesktopState;
  shell::add_sync(table, "subscribe_terminal_events",
                  shell::params(shell::calling_window(), shell::state<DesktopState>(), shell::channel("events")),
                  subscribe);
  shell::add_sync(table, "write_terminal",
                  shell::params(shell::calling_window(), shell::state<DesktopState>(),
                                shell::arg<std::string>("sessionId"), shell::arg<std::string>("data")),
                  write_terminal);
  shell::add_sync(table, "resize_terminal",
                  shell::params(shell::calling_window(), shell::state<DesktopState>(),
                                shell::arg<std::string>("sessionId"), shell::arg<std::uint16_t>("cols"),
                                shell::arg<std::uint16_t>("rows")),
                  resize_terminal);
  // With `fresh`, `nativeSession` and `cwd` all left out, the target's default launch runs in the
  // project folder.
  shell::add_async(
      table, "start_terminal",
      shell::params(shell::app(), shell::calling_window(), shell::state<DesktopState>(),
                    shell::arg("target", &terminal::read_terminal_target), shell::arg<std::string>("sessionId"),
                    shell::arg<std::uint16_t>("cols"), shell::arg<std::uint16_t>("rows"),
                    shell::optional_arg<bool>("fresh"),
                    shell::optional_arg("nativeSession", &workflows::read_native_session),
                    shell::optional_path_arg("cwd")),
      [](shell::App& app, const shell::WindowPtr& window, const shell::StateRef<DesktopState>& desktop,
         terminal::TerminalTarget target, const std::string& session_id, std::uint16_t cols, std::uint16_t rows,
         std::optional<bool> fresh, std::optional<workflows::NativeTaskSession> native,
         const std::optional<std::string>& cwd) {
        return start_terminal(app, window, desktop.shared(), StartRequest{target, fresh, std::move(native)},
                              session_id, cols, rows, cwd);
      });
  // Takes no arguments from the caller: the project comes from the calling window's manager, so a
  // window lists only its own project's sessions.
  shell::add_async(table, "list_project_terminals", shell::params(shell::app(), shell::calling_window(),
                                                                  shell::state<DesktopState>()),
                   [](shell::App& app, const shell::WindowPtr& window, const shell::StateRef<DesktopState>& desktop) {
                     return list_project_terminals(app, window, desktop.shared());
                   });
  // `sessionId` is the new tab's id in this window, `daemonSessionId` the existing session it is
  // to show.
  shell::add_async(
      table, "attach_terminal",
      shell::params(shell::app(), shell::calling_window(), shell::state<DesktopState>(),
                    shell::arg<std::string>("sessionId"), shell::arg<std::string>("daemonSessionId"),
                    shell::arg<std::uint16_t>("cols"), shell::arg<std::uint16_t>("rows")),
      [](shell::App& app, const shell::WindowPtr& window, const shell::StateRef<DesktopState>& desktop,
         const std::string& session_id, const std::string& daemon_session_id, std::uint16_t cols, std::uint16_t rows) {
        return attach_terminal(app, window, desktop.shared(), session_id, daemon_session_id, cols, rows);
      });
  // Takes the tab's id alone; TerminalManager::close finds the daemon session behind it.
  shell::add_async(table, "close_terminal",
                   shell::params(shell::app(), shell::calling_window(), shell::state<DesktopState>(),
                                 shell::arg<std::string>("sessionId")),
                   [](shell::App& app, const shell::WindowPtr& window, const shell::StateRef<DesktopState>& desktop,
                      const std::string& session_id) { return close_terminal(app, window, desktop.shared(), session_id); });
}

}  // namespace corvandel::terminals
