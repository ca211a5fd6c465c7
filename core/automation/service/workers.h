// Internal to the automation runner: one worker process it started, with
// the lease it holds on the worker's standard input.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "core/base/util/process.h"

namespace corvandel::automations::service {

using Clock = std::chrono::steady_clock;

// How long a worker may live on after its lease closed before it is killed.
inline constexpr auto kLeaseGrace = std::chrono::seconds(10);

// The texts a failed start of one kind of worker gives.
struct WorkerKind {
  std::string_view start_failed;
  std::string_view missing_lease;
};
inline constexpr WorkerKind kAutomationWorker{"Could not start automation worker", "Missing worker lease pipe"};
inline constexpr WorkerKind kConversationWorker{"Could not start conversation worker",
                                                "Missing conversation lifetime lease"};
inline constexpr WorkerKind kPollWorker{"Could not start GitHub polling helper", "Missing GitHub polling lease"};

struct Active {
  util::Child child;
  // The write end of the worker's standard input: closing it is the only
  // cancellation the loop sends.
  util::UniqueFd lease;
  std::optional<Clock::time_point> lease_closed;

  // Closes the lease once, remembering when.
  void close_lease();
  // Alive past the grace after its lease closed.
  bool overdue() const;
  // SIGKILL and reap, for a worker that ignored its closed lease; errors of
  // both are of no use to anyone.
  void kill_and_reap();
};

enum class WorkerState { Running, Exited, Killed };

// Polls the worker without waiting, and kills it once it is overdue.
[[nodiscard]] Result<WorkerState> supervise(Active& worker);

// Starts the executable with `args` as a worker: scheduler environment,
// standard input a fresh pipe whose write end becomes the lease, output to
// the null device.
[[nodiscard]] Result<Active> spawn_worker(const std::filesystem::path& executable,
                                          const std::vector<std::string>& args, const WorkerKind& kind);

// Closes the lease, gives the worker up to the grace to end (polling every
// 30 ms), then kills and reaps it.
void stop_worker(Active& worker);

}  // namespace corvandel::automations::service
