/*
 * Keeps waiting tasks in the order they joined and lets the front one try for a run slot. A task
 * must join before wait_turn, which polls until it gets a slot, times out or is stopped, and takes
 * the task off the queue on each of these ways out. An entry left behind would block everyone
 * after it. One mutex guards the queue and is not held while waiting.
 */
#include <algorithm>

#include "core/automation/mcp_server/dot_tasks.h"
#include "core/base/util/owned_thread.h"

namespace corvandel::mcp_server::dot_tasks::fifo {

namespace {

constexpr auto kPollEvery = std::chrono::seconds(2);

}  // namespace

void Fifo::join(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  queue_.push_back(task_id);
}

void Fifo::leave(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  // Removes every copy of the id; an id that is not queued changes nothing, so leaving twice is
  // harmless.
  queue_.erase(std::remove(queue_.begin(), queue_.end(), task_id), queue_.end());
}

std::vector<std::string> Fifo::entries() const {
  std::lock_guard lock(mutex_);
  return {queue_.begin(), queue_.end()};
}

bool Fifo::my_turn(const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  return queue_.empty() || queue_.front() == task_id;
}

Result<dot::global::Slot> Fifo::wait_turn(const std::filesystem::path& home, const std::string& task_id,
                                          std::chrono::seconds timeout, const std::stop_token& stop) {
  const auto started = std::chrono::steady_clock::now();
  while (true) {
    if (my_turn(task_id)) {
      // A zero wait keeps the waiting in this loop, where the stop token and the timeout are
      // looked at. A failed try is simply repeated at the next poll.
      auto slot = dot::global::Slot::acquire(home, dot::global::kRunSlots, std::chrono::seconds(0));
      if (slot) {
        leave(task_id);
        return slot;
      }
    }
    // Checked after the try, so even a timeout of 0 gets one attempt. With 5 seconds the tries
    // come at about 0, 2, 4 and 6, and the last one gives up.
    if (std::chrono::steady_clock::now() - started >= timeout) {
      leave(task_id);
      return fail(dot::global::busy_for(static_cast<std::uint64_t>(timeout.count())));
    }
    if (util::sleep_unless_stopped(stop, kPollEvery)) {
      leave(task_id);
      return fail("dot stopped before this task's turn came");
    }
  }
}

Fifo& queue() {
  // Never destroyed: queue threads may still look at it while the process
  // ends.
  static auto* the_queue = new Fifo;
  return *the_queue;
}

}  // namespace corvandel::mcp_server::dot_tasks::fifo
