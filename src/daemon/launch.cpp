/*
 * Turns a prepared launch, or a session the daemon already holds, into a running tab.
 * launch_prepared makes the daemon session first and then calls show_in_tab, which attach_existing
 * calls directly, so in both cases the tab's local process is the attach bridge and not the
 * program itself. Until a newly made session has its tab, a guard owns it and ends it on an early
 * return. bound_provider_binding edits a launch in place, so it takes effect on a launch that has
 * not yet been handed to launch_prepared.
 */
#include "src/daemon/launch.h"

#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/paths.h"
#include "core/terminal/daemon/client.h"
#include "core/terminal/daemon/prepared_launch.h"
#include "core/terminal/terminal/pty_process.h"
#include "src/applog/applog.h"
#include "src/daemon/bridge.h"
#include "src/state/executable.h"
#include "src/state/window_registry.h"
#include "src/terminals/session.h"

namespace corvandel::desktop_daemon {

namespace {

using Failure = tl::unexpected<std::string>;

// Ends a daemon session this launch made unless the tab took it over.
class CreatedSession {
 public:
  // Borrows the client, which must outlive this object: launch_prepared declares its client first,
  // so it is destroyed last.
  CreatedSession(daemon::Client& client, std::string id) : client_(&client), id_(std::move(id)) {}
  // A copy would send a second Terminate for the same id.
  CreatedSession(const CreatedSession&) = delete;
  CreatedSession& operator=(const CreatedSession&) = delete;
  ~CreatedSession() {
    if (!kept_) {
      // The launch's own failure is what the caller hears about.
      (void)client_->expect_ok(daemon::protocol::Request(daemon::protocol::Request::Terminate{id_}));
    }
  }
  // To be called once the tab has started; from then on the destructor leaves the session running.
  void keep() { kept_ = true; }

 private:
  daemon::Client* client_;
  std::string id_;
  bool kept_ = false;
};

terminal::PtyCommand attach_command(const std::filesystem::path& executable, const std::string& daemon_session_id) {
  return terminal::PtyCommand::program(executable.string(), {"--corvandel-attach", daemon_session_id});
}

// The bridge of the tab: "<this executable> --corvandel-attach <daemon
// session id>" in a local terminal of cols x rows in the tab's folder, then
// the tab's start with the rest of `tab`.
tl::expected<void, std::string> show_in_tab(const state::LaunchReservation& reservation,
                                            const std::string& daemon_session_id, std::uint16_t cols,
                                            std::uint16_t rows, terminals::TabStart tab) {
  // The steps that can fail without side effects come first, so a failure here leaves no local
  // process behind.
  auto executable = state::current_executable();
  if (!executable) return Failure(text(executable.error()));
  terminal::PtyCommand command = attach_command(*executable, daemon_session_id);
  // Checked right before the spawn, because creating the session blocks and the window can close
  // in that time.
  if (reservation.terminals()->closed()) return Failure("Project window closed while preparing terminal");
  auto spawned = terminal::PtyProcess::spawn(std::move(command), reservation.cwd(), cols, rows);
  if (!spawned) return Failure(text(spawned.error()));
  // These three fields are set here whatever the caller put in them; callers fill in the rest.
  tab.process = std::move(spawned->first);
  tab.output = std::move(spawned->second);
  tab.daemon_session_id = daemon_session_id;
  return terminals::start_session(reservation, std::move(tab));
}

// What a tab that shows an existing session runs, for its title.
std::string program_of(const terminal::TerminalTarget& target) {
  // An agent is named by its model id; any other target gets the file name of the default program.
  if (const auto& agent = target.agent_name()) return std::string(model::id(*agent));
  return program_name(terminal::PtyCommand::default_program());
}

}  // namespace

// Keeps the last path component: "/usr/bin/python3" gives "python3". A command that is not the
// default program must have at least one argument, since the first is read unchecked.
std::string program_name(const terminal::PtyCommand& command) {
  std::filesystem::path program = command.is_default_program() ? command.default_shell()
                                                                : std::filesystem::path(command.argv().front());
  return program.filename().string();
}

// The first three keys are written even when resumed is false; readers must expect the others to
// be missing. Keys keep the order of insertion.
nlohmann::ordered_json started_terminal_json(const StartedTerminal& started) {
  nlohmann::ordered_json written;
  written["sessionId"] = started.session_id;
  written["target"] = started.target;
  written["resumed"] = started.resumed;
  if (started.initial_prompt) written["initialPrompt"] = *started.initial_prompt;
  if (started.native_session) written["nativeSession"] = workflows::native_session_json(*started.native_session);
  if (started.daemon_session_id) written["daemonSessionId"] = *started.daemon_session_id;
  if (!started.program.empty()) written["program"] = started.program;
  if (!started.cwd.empty()) written["cwd"] = started.cwd;
  return written;
}

// Runs two checks on a fresh binding, first that its snapshot converts and then that the whole
// prepared launch fits the daemon's size limit. If either fails, only the origin is replaced; the
// token and the command stay as they were, so the launch can go ahead untracked.
void bound_provider_binding(terminal::TerminalLaunch& launch) {
  if (!launch.provider || !launch.provider->origin.fresh()) return;
  // Only success or failure matters here, so map drops the converted value and both checks can
  // share one Result<void>.
  Result<void> checked = launch.provider->snapshot().into_binding().map([](auto&&) {});
  if (checked) {
    // Arguments that are not text fail later, with their own message.
    auto prepared = daemon::PreparedSessionLaunch::from_launch(launch);
    // If the preparation itself fails, checked stays successful and the launch is left alone;
    // launch_prepared repeats the conversion and reports that error.
    if (prepared) checked = daemon::check_prepared_size(*prepared);
  }
  if (checked) return;
  std::string diagnostic = "Provider inventory too large to track this terminal: " + checked.error().message();
  applog::write("corvandel terminal binding untracked token=" + launch.provider->token + ": " + diagnostic);
  // The diagnostic is moved away here, so the log line above has to come first.
  launch.provider->origin = desktop_handoff::Origin{desktop_handoff::Origin::Untracked{std::move(diagnostic)}};
}

tl::expected<StartedTerminal, std::string> launch_prepared(state::LaunchReservation reservation,
                                                           terminal::TerminalLaunch launch, std::uint16_t cols,
                                                           std::uint16_t rows,
                                                           std::shared_ptr<shell::MainThread> main_thread,
                                                           terminals::EventSink sink, TabOwner owner) {
  // Done before the daemon is contacted, so a launch that cannot be prepared neither starts a
  // daemon nor creates a session.
  auto prepared = daemon::PreparedSessionLaunch::from_launch(launch);
  if (!prepared) return Failure(text(prepared.error()));
  std::string program = program_name(launch.command);
  auto client = ensure_daemon();
  if (!client) return Failure(std::move(client).error());
  daemon::SessionSpec wanted{reservation.target(), reservation.cwd(), cols, rows, !launch.resumed, std::nullopt};
  // This is the folder of the window's terminals, not the tab's own folder, which is passed
  // separately as the reservation's cwd.
  if (owner == TabOwner::Window) wanted.tab_project = reservation.terminals()->cwd();
  auto created = client->create_prepared(std::move(wanted), std::move(*prepared));
  if (!created) return Failure(text(created.error()));
  // From here on, a return before keep() terminates the session.
  CreatedSession session(*client, created->id);

  std::optional<desktop_handoff::ProviderSessionBinding> binding = std::move(launch.provider);
  // The identity and the token are read while the binding is still here; it moves into the tab
  // below.
  std::optional<workflows::NativeTaskSession> native = binding ? sessions::native_identity(*binding) : std::nullopt;
  std::optional<std::string> token = binding ? std::optional(binding->token) : std::nullopt;
  terminals::TabStart tab;
  tab.main_thread = std::move(main_thread);
  tab.sink = std::move(sink);
  tab.binding = std::move(binding);
  tab.binding_token = std::move(token);
  tab.forget_when_closed = owner == TabOwner::Window;
  auto shown = show_in_tab(reservation, created->id, cols, rows, std::move(tab));
  if (!shown) return Failure(std::move(shown).error());
  session.keep();
  return StartedTerminal{reservation.id(),
                         reservation.target(),
                         launch.resumed,
                         std::move(launch.initial_prompt),
                         std::move(native),
                         created->id,
                         std::move(program),
                         util::path_text(reservation.cwd())};
}

// Unlike launch_prepared, this has no guard: a failed attach must leave the session running, as it
// was not made here. The tab gets no provider binding either.
tl::expected<StartedTerminal, std::string> attach_existing(state::LaunchReservation reservation,
                                                           const daemon::SessionInfo& session, std::uint16_t cols,
                                                           std::uint16_t rows,
                                                           std::shared_ptr<shell::MainThread> main_thread,
                                                           terminals::EventSink sink) {
  terminals::TabStart tab;
  tab.main_thread = std::move(main_thread);
  tab.sink = std::move(sink);
  tab.forget_when_closed = true;
  auto shown = show_in_tab(reservation, session.id, cols, rows, std::move(tab));
  if (!shown) return Failure(std::move(shown).error());
  // Target, folder and native session come from the daemon's record and not from the reservation.
  // Nothing is launched, so resumed is false and there is no initial prompt.
  return StartedTerminal{reservation.id(),
                         session.target,
                         false,
                         std::nullopt,
                         session.native_session,
                         session.id,
                         program_of(session.target),
                         util::path_text(session.cwd)};
}

}  // namespace corvandel::desktop_daemon
