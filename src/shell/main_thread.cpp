#include "src/shell/main_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace corvandel::shell {

void TaskQueue::post(std::function<void()> task) {
  bool wake_poll;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_poll = std::exchange(polling_, false);
  }
  ready_.notify_one();
  if (wake_poll) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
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

int TaskQueue::wake_fd() {
  if (!wake_) wake_ = util::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return wake_.get();
}

bool TaskQueue::run_next_or_readable(int fd) {
  int wake = wake_fd();
  bool idle;
  {
    std::lock_guard lock(mutex_);
    idle = tasks_.empty();
    polling_ = idle && wake >= 0;
  }
  bool readable = false;
  if (idle) {
    // Without a wake-up descriptor, tasks are looked for between short waits.
    pollfd watched[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int ready = ::poll(watched, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : 10);
    readable = ready > 0 && watched[0].revents != 0;
    std::lock_guard lock(mutex_);
    polling_ = false;
    std::uint64_t count = 0;
    if (wake >= 0) (void)!::read(wake, &count, sizeof count);
  }
  run_pending();
  return readable;
}

}  // namespace corvandel::shell
