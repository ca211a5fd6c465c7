// Threads with an owner. Each thread belongs to the object that started it
// and is joined by it, so no thread outlives what it uses. Before joining,
// the owner asks the thread to stop through its std::stop_token: a body
// that waits takes the token and waits with it (sleep_unless_stopped, a
// std::condition_variable_any, a std::stop_callback that shuts a socket).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/base/util/error.h"

namespace corvandel::util {

namespace detail {
// Names the calling thread; Linux keeps the first 15 bytes.
void name_this_thread(const std::string& name);
Error thread_start_error(const std::system_error& error);
}  // namespace detail

// One thread. Dropping or replacing it asks it to stop and waits for it.
class OwnedThread {
 public:
  OwnedThread() = default;
  OwnedThread(OwnedThread&&) noexcept = default;
  OwnedThread& operator=(OwnedThread&&) noexcept = default;

  // Runs `body` on a new thread named `name` (before the body runs); the
  // body is given the thread's std::stop_token when it takes one. Fails
  // when the system cannot start a thread.
  template <class F>
  [[nodiscard]] static Result<OwnedThread> start(std::string_view name, F&& body) {
    using Body = std::decay_t<F>;
    OwnedThread owned;
    try {
      owned.thread_ = std::jthread(
          [name = std::string(name), body = Body(std::forward<F>(body))](std::stop_token token) mutable {
            detail::name_this_thread(name);
            if constexpr (std::is_invocable_v<Body&, std::stop_token>) {
              body(std::move(token));
            } else {
              body();
            }
          });
    } catch (const std::system_error& error) {
      return fail(detail::thread_start_error(error));
    }
    return owned;
  }

  bool running() const { return thread_.joinable(); }
  void request_stop() { thread_.request_stop(); }
  // Asks the thread to stop and waits for it. Never from the thread itself.
  void stop_and_join();
  // Waits for the thread to end on its own. Never from the thread itself.
  void join();

 private:
  std::jthread thread_;
};

// Threads that come and go under one owner, one per connection say. Those
// that have ended are joined as new ones start; the others when the group
// is stopped or dropped, which asks each to stop first.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { stop_and_join(); }

  // As OwnedThread::start. Fails once the group has been stopped.
  template <class F>
  [[nodiscard]] Result<void> start(std::string_view name, F&& body) {
    using Body = std::decay_t<F>;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto marked = [body = Body(std::forward<F>(body)), ended](std::stop_token token) mutable {
      if constexpr (std::is_invocable_v<Body&, std::stop_token>) {
        body(std::move(token));
      } else {
        body();
      }
      ended->store(true, std::memory_order_release);
    };
    std::lock_guard lock(mutex_);
    join_ended_locked();
    if (stopped_) return fail("no thread starts in a stopped group");
    OwnedThread thread = TRY(OwnedThread::start(name, std::move(marked)));
    members_.push_back(Member{std::move(thread), std::move(ended)});
    return {};
  }

  // Asks every thread to stop, waits for all and refuses new ones. Never
  // from one of the group's threads.
  void stop_and_join();
  // Waits for every thread, those started meanwhile included, without
  // asking any to stop; the group takes new threads afterwards. Never from
  // one of the group's threads.
  void join_all();
  // Threads started and not yet joined.
  std::size_t size() const;

 private:
  struct Member {
    OwnedThread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void join_ended_locked();

  mutable std::mutex mutex_;
  std::list<Member> members_;
  bool stopped_ = false;
};

// Waits `duration` unless a stop is requested first; true when it was.
bool sleep_unless_stopped(const std::stop_token& token, std::chrono::nanoseconds duration);

// Blocks until `fd` is ready for `events` (POLLIN or POLLOUT; an error or a
// hang-up counts as ready, for the next read or write to tell) or a stop is
// requested. True when ready, false when asked to stop.
[[nodiscard]] Result<bool> wait_ready_or_stop(int fd, short events, const std::stop_token& stop);

}  // namespace corvandel::util
