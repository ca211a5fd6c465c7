// Internal to the automation runner: the state its loop thread shares with
// the threads that read its status or ask it to stop.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/automation/service/service.h"
#include "core/base/util/owned_thread.h"
#include "core/base/util/wake_fd.h"

namespace corvandel::automations::service {

struct AutomationService::State {
  std::string owner;
  Timing timing;
  mutable std::mutex mutex;
  SchedulerStatus status;  // under mutex
  std::atomic<bool> stop{false};
  // Woken by each stop request, which ends the loop's waits.
  util::UniqueFd stop_wake;
  // Woken by each status change.
  util::UniqueFd status_wake;
  std::mutex join_mutex;
  util::OwnedThread thread;  // under join_mutex
};

// Replaces running and message; the owner never changes.
void set_status(AutomationService::State& state, bool running, std::string_view message);

// The loop: start-up, ticks until a stop has let every worker end, and the
// end sequence. Sets the running status once start-up has finished and the
// stopped status at its end; an error is the thread's to publish.
[[nodiscard]] Result<void> scheduler(const std::filesystem::path& store_directory,
                                     const std::filesystem::path& executable, AutomationService::State& state);

}  // namespace corvandel::automations::service
