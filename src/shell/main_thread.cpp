/*
 * Runs tasks and descriptor callbacks on one thread, fed from any thread, around a single poll
 * call. Posting a task or changing the watches alters shared state under its mutex and, if the
 * main thread is waiting or about to, writes to an eventfd to end the wait. A turn runs queued
 * tasks at once if there are some; otherwise it waits, calls the ready watches and drains the
 * queue. Tasks and callbacks run without the mutex held, so they may post or drop watches
 * themselves.
 */
#include "src/shell/main_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/util/fd.h"

namespace corvandel::shell {

namespace {

// One watched descriptor of a TaskQueue.
struct Watched {
  int fd;
  std::function<bool()> ready;
};

// Without a wake-up descriptor, the queue is looked at between short waits.
constexpr int kWakelessPollMs = 10;

}  // namespace

struct TaskQueue::State {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  std::vector<std::shared_ptr<Watched>> watched;
  // Counted up while the main thread waits, by whatever it should wake for.
  util::UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  // Set under the same lock that finds the queue empty, so a task posted between that look and the
  // poll still leaves a wake-up in the eventfd.
  bool polling = false;

  // Under the lock.
  void wake_poll_locked() {
    // Clearing the flag limits each wait to one write, however many tasks arrive during it.
    if (!std::exchange(polling, false) || !wake) return;
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
  void unwatch(const std::shared_ptr<Watched>& entry) {
    std::lock_guard lock(mutex);
    auto found = std::find(watched.begin(), watched.end(), entry);
    // Already removed if the callback answered false before the watch was dropped.
    if (found == watched.end()) return;
    watched.erase(found);
    // The wait under way must not go on polling a descriptor that may close.
    wake_poll_locked();
  }
};

class TaskQueue::QueueWatch final : public Watch {
 public:
  QueueWatch(std::weak_ptr<State> state, std::shared_ptr<Watched> entry)
      : state_(std::move(state)), entry_(std::move(entry)) {}
  ~QueueWatch() override {
    if (auto state = state_.lock()) state->unwatch(entry_);
  }

 private:
  std::weak_ptr<State> state_;
  std::shared_ptr<Watched> entry_;
};

TaskQueue::TaskQueue() : owner_(std::this_thread::get_id()), state_(std::make_shared<State>()) {}

TaskQueue::~TaskQueue() = default;

void TaskQueue::post(std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  state_->tasks.push_back(std::move(task));
  state_->wake_poll_locked();
}

std::unique_ptr<Watch> TaskQueue::watch_readable(int fd, std::function<bool()> ready) {
  auto entry = std::make_shared<Watched>(Watched{fd, std::move(ready)});
  {
    std::lock_guard lock(state_->mutex);
    state_->watched.push_back(entry);
    state_->wake_poll_locked();
  }
  return std::make_unique<QueueWatch>(state_, std::move(entry));
}

std::size_t TaskQueue::run_pending() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->tasks.empty()) return ran;
      task = std::move(state_->tasks.front());
      state_->tasks.pop_front();
    }
    task();
    ++ran;
  }
}

TaskQueue::Turn TaskQueue::turn(int input, int timeout_ms) {
  State& state = *state_;
  std::vector<std::shared_ptr<Watched>> watched;
  std::vector<pollfd> polled;
  bool queued = false;
  {
    std::lock_guard lock(state.mutex);
    queued = !state.tasks.empty();
    if (!queued) {
      // The copy shares ownership, so a callback survives its watch being dropped while it runs.
      watched = state.watched;
      state.polling = timeout_ms != 0 && state.wake.valid();
    }
  }
  // Queued tasks go first, without a look at the descriptors: the answer a
  // call just queued leaves before anything else is read.
  if (queued) return Turn{false, run_pending()};
  if (!state.wake.valid() && (timeout_ms < 0 || timeout_ms > kWakelessPollMs)) timeout_ms = kWakelessPollMs;
  polled.push_back({state.wake.get(), POLLIN, 0});
  // poll ignores a negative descriptor, so -1 means no input. The watches follow from index 2.
  polled.push_back({input, POLLIN, 0});
  for (const auto& entry : watched) polled.push_back({entry->fd, POLLIN, 0});
  const bool waited = ::poll(polled.data(), polled.size(), timeout_ms) > 0;
  {
    std::lock_guard lock(state.mutex);
    state.polling = false;
  }
  std::uint64_t count = 0;
  // Reading resets the counter to zero; left as it is, it would end the next poll at once.
  if (polled[0].revents != 0) (void)!::read(state.wake.get(), &count, sizeof count);
  for (std::size_t i = 0; waited && i < watched.size(); ++i) {
    if (polled[i + 2].revents == 0) continue;
    // Dropped since the wait began: its descriptor may be another's now.
    {
      std::lock_guard lock(state.mutex);
      if (std::find(state.watched.begin(), state.watched.end(), watched[i]) == state.watched.end()) continue;
    }
    if (!watched[i]->ready()) state.unwatch(watched[i]);
  }
  return Turn{waited && polled[1].revents != 0, run_pending()};
}

bool TaskQueue::run_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on zero timeouts. Once time is up,
    // a last turn with timeout 0 still runs tasks already queued.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (turn(-1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))).tasks > 0) return true;
    if (left.count() <= 0) return false;
  }
}

void TaskQueue::run_next() {
  // A turn can end without a task, for instance after a watch ran or was added.
  while (turn(-1, -1).tasks == 0) {
  }
}

// This is a single turn, so false also comes back when queued tasks ran and `fd` was not looked
// at.
bool TaskQueue::run_next_or_readable(int fd) { return turn(fd, -1).input_ready; }

}  // namespace corvandel::shell
