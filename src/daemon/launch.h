// A prepared terminal launch turned into a daemon session and shown in the
// window's tab through the attach bridge.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "core/terminal/daemon/descriptions.h"
#include "core/terminal/terminal/launch.h"
#include "core/terminal/terminal/target.h"
#include "core/work/workflows/native_runs.h"
#include "src/shell/main_thread.h"
#include "src/state/launch_reservation.h"
#include "src/terminals/events.h"

namespace corvandel::desktop_daemon {

struct StartedTerminal {
  std::string session_id;
  terminal::TerminalTarget target = terminal::TerminalTarget::shell();
  bool resumed = false;
  std::optional<std::string> initial_prompt;
  std::optional<workflows::NativeTaskSession> native_session;
  std::optional<std::string> daemon_session_id;
  // What the tab runs (the program's file name: the user's shell for a
  // shell) and in which folder, for its title.
  std::string program;
  std::string cwd;
};

// The file name of the program a launch runs.
std::string program_name(const terminal::PtyCommand& command);

// {"sessionId","target","resumed","initialPrompt","nativeSession",
//  "daemonSessionId","program","cwd"}, absent or empty keys left out.
nlohmann::ordered_json started_terminal_json(const StartedTerminal& started);

// Who a launched session belongs to: a window's own tab comes back as a
// tab when a window of its project opens again; a task run's does not.
enum class TabOwner { Window, TaskRun };

// Creates the daemon session, runs "<this executable> --corvandel-attach
// <daemon session id>" in a local terminal of cols x rows in the tab's
// folder and starts the tab, whose output `main_thread` reads. Any failure
// after the daemon session was made terminates it. The reservation is
// released on return, after the tab was registered. Blocking.
tl::expected<StartedTerminal, std::string> launch_prepared(state::LaunchReservation reservation,
                                                           terminal::TerminalLaunch launch, std::uint16_t cols,
                                                           std::uint16_t rows,
                                                           std::shared_ptr<shell::MainThread> main_thread,
                                                           terminals::EventSink sink, TabOwner owner);

// Shows a daemon session that no tab shows in the reserved tab, through
// the attach bridge as launch_prepared does: its retained output first,
// then what follows, or how it ended. The session goes on whatever
// happens here. Blocking.
tl::expected<StartedTerminal, std::string> attach_existing(state::LaunchReservation reservation,
                                                           const daemon::SessionInfo& session, std::uint16_t cols,
                                                           std::uint16_t rows,
                                                           std::shared_ptr<shell::MainThread> main_thread,
                                                           terminals::EventSink sink);

// A fresh binding whose baseline the daemon would refuse (too many native
// sessions to carry) becomes Untracked with a diagnostic, so that the tab
// still opens; the app log says so.
void bound_provider_binding(terminal::TerminalLaunch& launch);

}  // namespace corvandel::desktop_daemon
