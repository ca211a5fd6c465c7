/*
 * Writes into a non-blocking terminal, either in one attempt that takes what fits or in a loop
 * that repeats the attempt and polls in between until all is written.
 */
#include "core/terminal/daemon/terminal_sink.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/util/owned_thread.h"

namespace corvandel::daemon {

std::optional<std::size_t> TerminalSink::write_now(std::string_view bytes) {
  while (true) {
    ssize_t n = ::write(terminal_.get(), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A full terminal is no failure: zero bytes taken makes write_waiting() poll and offer() queue
    // the rest.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::nullopt;
  }
}

// The mutex is not held while this waits, so offer() can go on queueing.
bool TerminalSink::write_waiting(std::string_view bytes, const std::stop_token& stop) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto written = write_now(bytes.substr(done));
    bool went_on = written.has_value();
    if (went_on) done += *written;
    if (went_on && done < bytes.size()) {
      auto ready = util::wait_ready_or_stop(terminal_.get(), POLLOUT, stop);
      went_on = ready && *ready;
    }
    if (!went_on) {
      // The reader drops this subscriber at its next output.
      std::lock_guard lock(mutex_);
      failed_ = true;
      return false;
    }
  }
  return true;
}

}  // namespace corvandel::daemon
