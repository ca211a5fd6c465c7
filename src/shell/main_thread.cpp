#include "src/shell/main_thread.h"

#include <utility>

namespace corvandel::shell {

void TaskQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

std::size_t TaskQueue::run_pending() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
}

bool TaskQueue::run_for(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !tasks_.empty(); })) return false;
  }
  run_pending();
  return true;
}

void TaskQueue::run_next() {
  {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !tasks_.empty(); });
  }
  run_pending();
}

}  // namespace corvandel::shell
