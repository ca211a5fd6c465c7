// The main thread's task queue: how work done on other threads reaches the
// thread that owns the window loop (every window, web view and page call
// happens there).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/base/util/fd.h"

namespace corvandel::shell {

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues a task to run on the main thread after every task queued before
  // it. Safe from any thread; on the main thread itself the task still runs
  // later, never inline, so one queue orders everything that reaches pages.
  virtual void post(std::function<void()> task) = 0;
  // True when called on the main thread.
  virtual bool is_current() const = 0;
};

// A main thread without a window system: the thread that made the queue is
// the main thread and runs the queued tasks when it asks to. The headless
// harness and tests use it.
class TaskQueue final : public MainThread {
 public:
  TaskQueue() : owner_(std::this_thread::get_id()) {}

  void post(std::function<void()> task) override;
  bool is_current() const override { return std::this_thread::get_id() == owner_; }

  // Runs the tasks queued so far (and those they queue) until none is left;
  // returns how many ran.
  std::size_t run_pending();
  // Waits up to `timeout` for a task, then runs the queue as run_pending
  // does. False when nothing came.
  bool run_for(std::chrono::milliseconds timeout);
  // Waits for a task, however long it takes, then runs the queue as
  // run_pending does.
  void run_next();
  // As run_next, also waking when `fd` turns readable (or hangs up), so
  // that the main thread takes its input itself rather than through another
  // thread. True when `fd` is ready; false after a failed wait too.
  bool run_next_or_readable(int fd);

 private:
  // Counted up by post while the main thread waits in run_next_or_readable.
  int wake_fd();

  std::thread::id owner_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  util::UniqueFd wake_;
  bool polling_ = false;
};

}  // namespace corvandel::shell
