// A tab's life in the window once its attach bridge runs in a local
// pseudo-terminal: registering the tab in its window, the main thread's
// watch that reads its output, and the two threads that serve it (the exit
// waiter and "pty-input").
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/terminal/terminal/pty_process.h"
#include "core/work/desktop_handoff/desktop_handoff.h"
#include "src/shell/main_thread.h"
#include "src/state/launch_reservation.h"
#include "src/terminals/events.h"

namespace corvandel::terminals {

// Shared by a tab's output reads and its exit waiter: nothing of the tab
// reaches the window after its exit event, and its events go out one at a
// time.
class PtyOutputControl {
 public:
  // Runs the step (building an event and handing it to the sink) under the
  // control's lock; false, without running it, once the tab has finished.
  bool deliver(const std::function<void()>& step);
  // Marks the tab finished, sends the drain notice unless its output was
  // read to the end, then the exit event.
  void finish(bool drained, const EventSink& sink, TerminalExit exit);

 private:
  std::mutex mutex_;
  bool finished_ = false;
};

// What a tab is started with, besides its reservation.
struct TabStart {
  terminal::PtyProcess process;
  terminal::PtyReader output;
  // Reads the output as it comes.
  std::shared_ptr<shell::MainThread> main_thread;
  EventSink sink;
  std::optional<desktop_handoff::ProviderSessionBinding> binding;
  std::optional<std::string> daemon_session_id;
  std::optional<std::string> binding_token;
  // The window's own tab: its daemon session goes when the tab is closed,
  // else it would come back with the next window of its project.
  bool forget_when_closed = false;
};

// Registers the tab under its reserved id, starts its threads, owned by
// the window's tab-thread group, and the main thread's watch of its
// output. On failure nothing is registered and the bridge is stopped:
// "Could not prepare PTY output: …", "Project window closed while
// launching terminal", or the system's text when a thread cannot start.
tl::expected<void, std::string> start_session(const state::LaunchReservation& reservation, TabStart start);

// How a tab's log lines write an optional number: "Some(7)" or "None".
std::string optional_number(const std::optional<std::uint64_t>& value);

}  // namespace corvandel::terminals
