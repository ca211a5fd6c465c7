/*
 * Runs the scheduler loop on its own thread and lets other threads read its status or stop it.
 * start() fills a heap-allocated State before the thread exists, then gives the loop a raw pointer
 * to it. The loop reports through set_status(), which changes the status under the mutex and wakes
 * status_wake; stop requests travel the other way, through the stop flag and stop_wake. The thread
 * must be joined before the State is freed.
 */
#include "core/automation/service/service_internal.h"
#include "core/base/util/uuid.h"

namespace corvandel::automations::service {

void set_status(AutomationService::State& state, bool running, std::string_view message) {
  std::lock_guard lock(state.mutex);
  state.status.running = running;
  state.status.message = std::string(message);
  util::wake(state.status_wake.get());
}

Result<AutomationService> AutomationService::start(std::filesystem::path store_directory,
                                                   std::filesystem::path executable, Timing timing) {
  auto state = std::make_unique<State>();
  state->owner = util::new_uuid_v4();
  state->timing = timing;
  state->stop_wake = TRY(util::make_wake_fd());
  state->status_wake = TRY(util::make_wake_fd());
  state->status = SchedulerStatus{false, std::string(kStartingMessage), state->owner};
  // Stays valid when the service is moved: moving state_ leaves the State itself where it is.
  State* shared = state.get();
  auto body = [shared, store_directory = std::move(store_directory), executable = std::move(executable)] {
    if (auto ended = scheduler(store_directory, executable, *shared); !ended) {
      set_status(*shared, false, std::string(kUnavailablePrefix) + ended.error().message());
    }
  };
  auto thread = util::OwnedThread::start("automation-loop", std::move(body));
  if (!thread) return fail("failed to spawn thread");
  state->thread = std::move(*thread);
  return AutomationService(std::move(state));
}

AutomationService::AutomationService(std::unique_ptr<State> state) : state_(std::move(state)) {}
AutomationService::AutomationService(AutomationService&&) noexcept = default;

AutomationService& AutomationService::operator=(AutomationService&& other) noexcept {
  if (this != &other) {
    // The old loop still uses the old State, which the next assignment frees.
    shutdown();
    state_ = std::move(other.state_);
  }
  return *this;
}

AutomationService::~AutomationService() { shutdown(); }

SchedulerStatus AutomationService::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

int AutomationService::status_fd() const { return state_->status_wake.get(); }

void AutomationService::request_stop() {
  // Set before the wake, so a loop roused by it finds the stop already requested.
  state_->stop.store(true, std::memory_order_release);
  util::wake(state_->stop_wake.get());
}

void AutomationService::shutdown() {
  if (!state_) return;
  state_->stop.store(true, std::memory_order_seq_cst);
  util::wake(state_->stop_wake.get());
  util::OwnedThread thread;
  {
    std::lock_guard lock(state_->join_mutex);
    // Taking the handle out leaves a later call nothing to join, and the join itself runs without
    // the lock.
    thread = std::move(state_->thread);
  }
  if (thread.running()) thread.join();
}

}  // namespace corvandel::automations::service
