// Threads with an owner: every thread is joined by the object that started
// it, never left to end with the process.
#pragma once

#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/util/error.h"

namespace corvandel::util {

// A std::jthread made by a factory that reports a failed start as an error
// instead of throwing. Its owner going (destruction, move-assignment,
// stop_and_join) asks the thread to stop through its std::stop_token and
// joins it. A body that waits must watch the token: on a
// std::condition_variable_any with the token, or through a
// std::stop_callback that wakes whatever it blocks on.
class OwnedThread {
 public:
  OwnedThread() = default;

  // Starts `body(std::stop_token)`, or `body()` when it takes no token.
  template <class Body>
  [[nodiscard]] static Result<OwnedThread> start(Body&& body) {
    try {
      return OwnedThread(std::jthread(std::forward<Body>(body)));
    } catch (const std::system_error& e) {
      return fail(Error::os(e.code().value()).context("Could not start a thread"));
    }
  }

  OwnedThread(OwnedThread&&) noexcept = default;
  // Stops and joins the thread held before.
  OwnedThread& operator=(OwnedThread&&) noexcept = default;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  ~OwnedThread() = default;

  // True until joined (or when never started: false).
  bool joinable() const { return thread_.joinable(); }
  // Asks the body to stop without waiting for it.
  void request_stop() { thread_.request_stop(); }
  // Waits for the body to end without asking it to.
  void join();
  // request_stop, then join. Does nothing on a thread already joined.
  void stop_and_join();

 private:
  explicit OwnedThread(std::jthread thread) : thread_(std::move(thread)) {}
  std::jthread thread_;
};

// Blocks until `fd` is ready for `events` (POLLIN or POLLOUT; an error or a
// hang-up counts as ready, for the next read or write to tell) or a stop is
// requested. True when ready, false when asked to stop.
[[nodiscard]] Result<bool> wait_ready_or_stop(int fd, short events, const std::stop_token& stop);

}  // namespace corvandel::util
