// The automation runner: the engine of the background scheduler process.
// One loop thread per store folder claims the store's scheduler row,
// recovers what an earlier scheduler left unfinished, and then supervises
// its worker processes and starts new ones: every 200 ms while it has
// workers; idle, once the store changes or its next scheduled work falls
// due. Its state is published as a SchedulerStatus that the control socket
// and the desktop hand out unchanged.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::automations::service {

inline constexpr std::string_view kStartingMessage = "Starting automation runner\u2026";
inline constexpr std::string_view kRunningMessage =
    "Background scheduler running; closing Corvandel does not stop it. At most two automation runs execute at "
    "once. Missed elapsed-time intervals coalesce into one run; interrupted runs pause their schedule for review.";
inline constexpr std::string_view kStoppedMessage = "Automation runner stopped.";
inline constexpr std::string_view kUnavailablePrefix = "Automation runner unavailable: ";
// While a passing store error (another process holding the store past the
// wait, a full disk) keeps the loop's ticks failing; the error follows.
inline constexpr std::string_view kRetryingPrefix =
    "Background scheduler running; its task store failed for now and is tried again: ";

struct SchedulerStatus {
  // True only while the loop is past its start-up and not yet finished.
  bool running = false;
  std::string message;
  // The runner's owner id; empty when a client made the status up.
  std::string owner;

  bool operator==(const SchedulerStatus&) const = default;
};

// {"running","message","owner"} in this order.
nlohmann::ordered_json scheduler_status_json(const SchedulerStatus& status);
// All three keys required; other keys ignored.
[[nodiscard]] Result<SchedulerStatus> read_scheduler_status(const nlohmann::json& value);

// How long the loop waits through another process's lock on the store,
// and the pauses, doubling, between ticks that a passing store error made
// fail. A tick that fails so is tried again; the loop goes on, its workers
// and runs untouched. An idle loop looks again after `longest_sleep` even
// when nothing woke it: a net under a wake that never came.
struct Timing {
  std::chrono::milliseconds store_wait{5000};
  std::chrono::milliseconds first_retry{200};
  std::chrono::milliseconds longest_retry{30000};
  std::chrono::milliseconds longest_sleep{60000};
};

// The runner. Dropping it shuts it down.
class AutomationService {
 public:
  // Makes a fresh owner id, sets the status to "Starting automation
  // runner…" and starts the loop thread; returns at once. Fails only when
  // no thread ("failed to spawn thread") or no wake-up descriptor can be
  // had.
  [[nodiscard]] static Result<AutomationService> start(std::filesystem::path store_directory,
                                                       std::filesystem::path executable, Timing timing = {});

  AutomationService(AutomationService&&) noexcept;
  AutomationService& operator=(AutomationService&&) noexcept;
  ~AutomationService();

  SchedulerStatus status() const;
  // Polls readable once the status has changed, until util::clear_wake:
  // a waiter sleeps until the status may say something new.
  int status_fd() const;
  // Asks the loop to wind down: it stops starting work, closes every lease
  // and ends once its workers have ended. The status stays running till then.
  void request_stop();
  // Asks the loop to stop and waits for its end sequence. Idempotent.
  void shutdown();

  struct State;

 private:
  explicit AutomationService(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvandel::automations::service
