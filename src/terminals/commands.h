// The terminal commands of a project window:
//   subscribe_terminal_events (events: channel)            → null
//   write_terminal  (sessionId, data)                      → null
//   resize_terminal (sessionId, cols, rows)                → null
//   start_terminal  (target, sessionId, cols, rows, fresh?, nativeSession?, cwd?) → StartedTerminal
//   close_terminal  (sessionId)                            → null
//   list_project_terminals ()                              → [{daemonSessionId, target, cwd}]
//   attach_terminal (sessionId, daemonSessionId, cols, rows) → StartedTerminal
// and the launch step that start_terminal and task runs share.
#pragma once

#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "core/terminal/terminal/launch.h"
#include "src/daemon/launch.h"
#include "src/shell/app.h"
#include "src/shell/blocking.h"
#include "src/shell/commands.h"
#include "src/state/desktop_state.h"
#include "src/terminals/events.h"

namespace corvandel::terminals {

// A tab's session id from the front end must be a UUID.
inline constexpr const char* kInvalidSessionId = "Invalid terminal session ID";

// Runs `work` on the blocking pool and waits for it; the pool's own failure
// becomes text.
using shell::on_blocking_pool;

// The sink of the window's subscribed channel: "Register this window's
// terminal event channel before launching terminals" when it has none.
tl::expected<EventSink, std::string> event_sink(const shell::Window& window,
                                                const std::shared_ptr<state::DesktopState>& desktop);

// Records the launch's binding, runs the launch on the blocking pool and
// takes the binding out again when the launch fails.
tl::expected<desktop_daemon::StartedTerminal, std::string> launch_registered(
    shell::App& app, state::DesktopState& desktop, terminal::TerminalLaunch launch,
    state::LaunchReservation reservation, std::uint16_t cols, std::uint16_t rows, EventSink sink,
    desktop_daemon::TabOwner owner);

void register_terminal_commands(shell::CommandTable& table);

}  // namespace corvandel::terminals
