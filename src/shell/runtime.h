// The async task runtime: one thread pool for asynchronous commands and one
// blocking pool for work that waits (files, SQLite, git, child processes,
// sockets). Asio stays inside runtime.cpp.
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
    unsigned async_threads = 0;  // 0: the number of processors, at least 2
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
  // dropped it.
  template <class Work>
  auto run_blocking(Work work) -> std::invoke_result_t<Work&> {
    using Value = std::invoke_result_t<Work&>;
    auto task = std::make_shared<std::packaged_task<Value()>>(std::move(work));
    std::future<Value> done = task->get_future();
    // The task lives only in the queue: a dropped one breaks its promise.
    spawn_blocking([task = std::move(task)] { (*task)(); });
    return done.get();
  }

  // Stops taking tasks, drops queued ones, waits for the running ones and
  // joins every thread of both pools. Tasks are bounded by their own limits;
  // none may wait for the thread that shuts down.
  void shutdown();

  class Pool;

 private:
  Runtime(std::unique_ptr<Pool> async, std::unique_ptr<Pool> blocking);
  std::unique_ptr<Pool> async_;
  std::unique_ptr<Pool> blocking_;
};

}  // namespace corvandel::shell
