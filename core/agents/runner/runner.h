// Running outside commands for automations and the subsystems that reuse
// them: a bounded runner that never lets a command run away, the
// non-interactive command lines of the agent tools, and the small helpers
// every child of an automation goes through.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"
#include "core/base/util/owned_thread.h"
#include "core/base/util/process.h"

namespace corvandel::automations::runner {

// Kept per output stream; more is dropped and stops the run.
inline constexpr size_t kStreamCap = 2 * 1024 * 1024;

// Why a run was cut short. The words are also run statuses.
enum class StopReason { TimedOut, OutputLimit, Cancelled };
// "timedOut", "outputLimit" or "cancelled".
std::string_view stop_word(StopReason reason);

struct Captured {
  std::string out;  // standard output bytes, at most kStreamCap
  std::string err;  // standard error bytes, at most kStreamCap
  // Present only when the process exited by itself (no signal, no stop).
  std::optional<std::int32_t> exit_code;
  std::optional<StopReason> stop_reason;

  // Ended by itself with exit status 0.
  bool clean() const { return !stop_reason && exit_code == 0; }
};

enum class Progress { Continue, Stop };

// Called on the runner's thread at most every 400 ms with the output so far
// and the process id. Stop ends the run as if cancelled; an error ends it
// with that error.
using ProgressHook = std::function<Result<Progress>(std::string_view out, std::string_view err, pid_t pid)>;

// A hook that always goes on.
ProgressHook no_progress();

// As run_process, writing `input` to standard input from a thread of the
// run's own, stopped and joined when the run ends (standard input is the
// null device without input).
[[nodiscard]] Result<Captured> run_process_with_input(util::Command command,
                                                      std::optional<std::string> input,
                                                      std::chrono::nanoseconds limit,
                                                      const std::atomic<bool>& cancel,
                                                      const ProgressHook& observe);

// The agent's non-interactive command line for one prompt, without the
// program; the prompt is always the last argument.
std::vector<std::string> provider_args(model::AgentName agent, const std::string& prompt);

// Child output or a message taken from an agent as text fit to store or
// show: invalid UTF-8 replaced, the values of this process's secret-looking
// variables and every known secret shape masked.
std::string scrub(std::string_view bytes);

// `program` in `folder` with the fixed environment of workspace commands,
// without the variables of an enclosing agent session, and with the
// automation markers set. Not started; callers add arguments and rules.
util::Command child_command(const std::string& program, const std::filesystem::path& folder);

// git reading with `args` in `folder` (source_control/read_only.h),
// bounded to 60 s and 2 MiB per stream; the captured output of a run that
// exited 0, else an error for the user.
[[nodiscard]] Result<Captured> git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                   const std::atomic<bool>& cancel);
// The same for a change the run makes (a worktree added or removed), with
// `child_command`'s environment and git's own rules, hooks and filters
// included.
[[nodiscard]] Result<Captured> git_change(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                          const std::atomic<bool>& cancel);

// Milliseconds since the Unix epoch: the clock of automation records.
std::int64_t now();

// The scheduler's hold on a worker process: the worker's standard input is
// a pipe whose write end the scheduler keeps and never writes to. Its end
// (closed, or the scheduler gone) means "cancel". The flag starts false and
// only ever becomes true.
class CancellationLease {
 public:
  CancellationLease(std::shared_ptr<std::atomic<bool>> flag, util::OwnedThread reader)
      : flag_(std::move(flag)), reader_(std::move(reader)) {}

  const std::atomic<bool>& flag() const { return *flag_; }
  bool cancelled() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  // Stopped and joined with the lease; reads until the end of `input`.
  util::OwnedThread reader_;
};

// Starts the thread that reads `input` (the worker's standard input), throwing
// the bytes away, until its end or a read error, then sets the flag and
// calls `ended` on that thread. Fails with "failed to spawn thread" when no
// thread can start.
[[nodiscard]] Result<CancellationLease> cancellation_lease(int input = 0, std::function<void()> ended = {});

}  // namespace corvandel::automations::runner
