// The async task runtime: one thread pool for asynchronous commands and one
// blocking pool for work that waits (files, SQLite, git, child processes,
// sockets). Asio stays inside runtime.cpp.
#pragma once

#include <chrono>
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
  // Shuts down with a grace of two seconds.
  ~Runtime();

  // Runs a task on the async pool. Any thread.
  void spawn(std::function<void()> task);
  // Runs a task on the blocking pool. Any thread.
  void spawn_blocking(std::function<void()> task);

  // Runs `work` on the blocking pool and waits for its value (or rethrows
  // its exception) on the calling thread.
  template <class Work>
  auto run_blocking(Work work) -> std::invoke_result_t<Work&> {
    using Value = std::invoke_result_t<Work&>;
    auto task = std::make_shared<std::packaged_task<Value()>>(std::move(work));
    std::future<Value> done = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return done.get();
  }

  // Stops taking tasks, drops queued ones and waits up to `grace` for the
  // running ones; threads still busy then are left to end with the process.
  void shutdown(std::chrono::milliseconds grace);

  class Pool;

 private:
  Runtime(std::unique_ptr<Pool> async, std::unique_ptr<Pool> blocking);
  std::unique_ptr<Pool> async_;
  std::unique_ptr<Pool> blocking_;
};

}  // namespace corvandel::shell
