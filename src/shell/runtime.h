// The async task runtime: one thread pool for asynchronous commands and one
// blocking pool for work that waits (files, SQLite, git, child processes,
// sockets). Asio stays inside runtime.cpp.
//
// A pool thread that waits (for blocking work, for a future) hands its place
// to a stand-in thread for as long as it waits, so that commands awaiting
// slow work never leave the others without a thread; a stand-in ends once
// the thread it stood in for is back. Blocking work asked for on a thread of
// the blocking pool runs there at once: no task of the pool waits for
// another one, which a full pool would never run.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/base/util/error.h"

namespace corvandel::shell {

class Runtime {
 public:
  struct Sizes {
    unsigned async_threads = 0;  // 0: the processors this process may run on, at least 2
    unsigned blocking_threads = 64;
  };

  // Starts the pools' threads.
  [[nodiscard]] static Result<std::unique_ptr<Runtime>> start(Sizes sizes);
  // Shuts down.
  ~Runtime();

  // Runs a task on the async pool. Any thread. After a shutdown began, the
  // task is dropped unrun.
  void spawn(std::function<void()> task);
  // Runs a task on the blocking pool, as spawn does.
  void spawn_blocking(std::function<void()> task);

  // Runs `work` on the blocking pool and waits for its value (or rethrows
  // its exception) on the calling thread; std::future_error when the pool
  // dropped it. On a thread of the blocking pool it runs at once.
  template <class Work>
  auto run_blocking(Work work) -> std::invoke_result_t<Work&> {
    if (on_blocking_thread()) return work();
    using Value = std::invoke_result_t<Work&>;
    auto task = std::make_shared<std::packaged_task<Value()>>(std::move(work));
    std::future<Value> done = task->get_future();
    // The task lives only in the queue: a dropped one breaks its promise.
    spawn_blocking([task = std::move(task)] { (*task)(); });
    return wait(done);
  }

  // Waits for the future on the calling thread, a pool thread with a
  // stand-in in its place meanwhile.
  template <class T>
  T wait(std::future<T>& done) {
    Parked parked(*this);
    return done.get();
  }

  // Whether the calling thread is one of the blocking pool's.
  bool on_blocking_thread() const;

  // Stops taking tasks, drops queued ones, waits for the running ones and
  // joins every thread of both pools. Tasks are bounded by their own limits;
  // none may wait for the thread that shuts down.
  void shutdown();

  class Pool;

 private:
  // The calling thread's pool, if any, hears that it waits until this ends.
  class Parked {
   public:
    explicit Parked(Runtime& runtime);
    ~Parked();
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;

   private:
    Pool* pool_;
  };

  Runtime(std::unique_ptr<Pool> async, std::unique_ptr<Pool> blocking);
  std::unique_ptr<Pool> async_;
  std::unique_ptr<Pool> blocking_;
};

}  // namespace corvandel::shell
