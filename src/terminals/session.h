// A tab's life in the window once its attach bridge runs in a local
// pseudo-terminal: registering the tab in its window and the three threads
// that serve it (the reader, the exit waiter and "pty-input").
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/terminal/terminal/pty_process.h"
#include "core/work/desktop_handoff/desktop_handoff.h"
#include "src/state/launch_reservation.h"
#include "src/terminals/events.h"

namespace corvandel::terminals {

// The reader's "I have stopped", which the exit waiter waits for.
class EndSignal {
 public:
  EndSignal() : arrived_(sent_.get_future()) {}
  void send() { sent_.set_value(); }
  // True when the signal came within `limit`; a reader that vanished
  // without sending counts as late.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::promise<void> sent_;
  std::future<void> arrived_;
};

// Shared by a tab's reader and exit waiter: nothing of the tab reaches the
// window after its exit event, and its events go out one at a time.
class PtyOutputControl {
 public:
  PtyOutputControl() : cancel_(std::make_shared<std::atomic<bool>>(false)) {}

  // The flag that ends the tab's reader within 50 ms.
  std::shared_ptr<const std::atomic<bool>> cancel_flag() const { return cancel_; }
  // Runs the step (building an event and handing it to the sink) under the
  // control's lock; false, without running it, once the tab has finished.
  bool deliver(const std::function<void()>& step);
  // Waits up to `limit` for the reader to end, stops it, marks the tab
  // finished, sends the drain notice when the reader was late, then the
  // exit event. True when the reader ended in time.
  bool finish(EndSignal& reader_end, std::chrono::milliseconds limit, const EventSink& sink, TerminalExit exit);

 private:
  std::mutex mutex_;
  bool finished_ = false;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

// What a tab is started with, besides its reservation.
struct TabStart {
  terminal::PtyProcess process;
  terminal::PtyReader output;
  EventSink sink;
  std::optional<desktop_handoff::ProviderSessionBinding> binding;
  std::optional<std::string> daemon_session_id;
  std::optional<std::string> binding_token;
};

// Registers the tab under its reserved id and starts its threads, owned by
// the window's tab-thread group. On failure nothing is registered and the
// bridge is stopped: "Could not prepare PTY output: …", "Project window
// closed while launching terminal", or the system's text when a thread
// cannot start.
tl::expected<void, std::string> start_session(const state::LaunchReservation& reservation, TabStart start);

// How a tab's log lines write an optional number: "Some(7)" or "None".
std::string optional_number(const std::optional<std::uint64_t>& value);

}  // namespace corvandel::terminals
