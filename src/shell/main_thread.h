// The main thread's task queue: how work done on other threads reaches the
// thread that owns the window loop (every window, web view and page call
// happens there).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace corvandel::shell {

// A descriptor the main thread watches; dropping it (from any thread) ends
// the watch.
class Watch {
 public:
  virtual ~Watch() = default;
};

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues a task to run on the main thread after every task queued before
  // it. Safe from any thread; on the main thread itself the task still runs
  // later, never inline, so one queue orders everything that reaches pages.
  virtual void post(std::function<void()> task) = 0;
  // True when called on the main thread.
  virtual bool is_current() const = 0;
  // Calls `ready` on the main thread, between its tasks, whenever `fd` is
  // readable or has hung up, until `ready` answers false or the watch is
  // dropped; so the main thread reads it itself rather than through
  // another thread. Safe from any thread. A call under way when the watch
  // is dropped still finishes, so `ready` owns what it uses; `fd` must stay
  // open while the watch lives.
  [[nodiscard]] virtual std::unique_ptr<Watch> watch_readable(int fd, std::function<bool()> ready) = 0;
};

// A main thread without a window system: the thread that made the queue is
// the main thread and runs the queued tasks and the watches when it asks
// to. The headless harness and tests use it.
class TaskQueue final : public MainThread {
 public:
  TaskQueue();
  ~TaskQueue() override;

  void post(std::function<void()> task) override;
  bool is_current() const override { return std::this_thread::get_id() == owner_; }
  std::unique_ptr<Watch> watch_readable(int fd, std::function<bool()> ready) override;

  // Runs the tasks queued so far (and those they queue) until none is left;
  // returns how many ran.
  std::size_t run_pending();
  // Waits up to `timeout` for a task, running the watches that turn ready
  // meanwhile, then runs the queue as run_pending does. False when no task
  // came.
  bool run_for(std::chrono::milliseconds timeout);
  // Waits for a task, however long it takes, running the watches that turn
  // ready meanwhile, then runs the queue as run_pending does.
  void run_next();
  // As run_next, also waking when `fd` turns readable (or hangs up), so
  // that the main thread takes its input itself rather than through another
  // thread. True when `fd` is ready; false after a failed wait too.
  bool run_next_or_readable(int fd);

 private:
  struct State;
  class QueueWatch;
  struct Turn {
    bool input_ready = false;
    std::size_t tasks = 0;
  };
  // One wait of at most `timeout_ms` (-1: no limit; 0 when tasks are
  // queued already) on the queue, the watches and `input` (-1: none), then
  // the ready watches and the queue.
  Turn turn(int input, int timeout_ms);

  std::thread::id owner_;
  // Shared with the watches, which may outlive the queue.
  std::shared_ptr<State> state_;
};

}  // namespace corvandel::shell
