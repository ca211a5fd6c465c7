// Internal to the daemon module. A client's terminal that the daemon
// writes into itself: the session's reader writes new output at once when
// nothing waits ahead of it, and the connection's forwarder writes what
// had to wait (output queued while the terminal was full, or before the
// replay was through), so that bytes never overtake each other and a
// terminal that does not drain never holds up the session.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "core/terminal/daemon/event_queue.h"
#include "core/terminal/daemon/ring.h"

namespace corvandel::daemon {

class TerminalSink {
 public:
  // `terminal`: a non-blocking open file description of the daemon's own,
  // so that its mode never reaches the client's descriptor. The forwarder
  // holds the terminal first, for the replay; output waits meanwhile.
  explicit TerminalSink(util::UniqueFd terminal) : terminal_(std::move(terminal)) {}
  TerminalSink(const TerminalSink&) = delete;
  TerminalSink& operator=(const TerminalSink&) = delete;

  int fd() const { return terminal_.get(); }

  // Before the sink is shared: the number of the first byte it will get.
  void start_at(std::uint64_t seq) { next_ = seq; }

  // The session's reader, with the session's output lock held: new output
  // at `seq`. Written at once while the reader holds the terminal; what
  // does not fit, and all of it while the forwarder holds the terminal,
  // goes to the forwarder through `queue(seq, bytes)` (a SendResult).
  template <class Queue>
  SendResult offer(std::uint64_t seq, const OutputBytes& bytes, Queue&& queue) {
    std::lock_guard lock(mutex_);
    if (failed_) return SendResult::Disconnected;
    if (forwarder_holds_) return queue(seq, bytes);
    auto written = write_now(bytes);
    if (!written) {
      failed_ = true;
      return SendResult::Disconnected;
    }
    next_ = seq + *written;
    if (*written == bytes.size()) return SendResult::Sent;
    forwarder_holds_ = true;
    return queue(next_, bytes.from(*written));
  }

  // The forwarder: writes all of `bytes`, waiting for the terminal to
  // take them. False when the stop came first or the terminal failed.
  bool write_waiting(std::string_view bytes, const std::stop_token& stop);
  // The forwarder: output up to `seq` is in the terminal.
  void written_up_to(std::uint64_t seq) {
    std::lock_guard lock(mutex_);
    next_ = seq;
  }

  // The forwarder, before it waits for the next event: gives the terminal
  // back to the reader when `nothing_queued()`. The reader queues under
  // the same lock, so nothing can slip in between.
  template <class Check>
  void release_if_idle(Check&& nothing_queued) {
    std::lock_guard lock(mutex_);
    if (forwarder_holds_ && nothing_queued()) forwarder_holds_ = false;
  }

  // The first byte not written yet.
  std::uint64_t next_seq() const {
    std::lock_guard lock(mutex_);
    return next_;
  }

 private:
  // The bytes the terminal takes now (none: it failed).
  std::optional<std::size_t> write_now(std::string_view bytes);

  mutable std::mutex mutex_;
  const util::UniqueFd terminal_;
  bool forwarder_holds_ = true;
  bool failed_ = false;
  std::uint64_t next_ = 0;
};

}  // namespace corvandel::daemon
