#include "core/agents/runner/runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "core/agents/runner/runner_internal.h"
#include "core/base/process_group/process_group.h"
#include "core/base/util/fd.h"
#include "core/base/util/owned_thread.h"

namespace corvandel::automations::runner {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPassPause = 20ms;
constexpr auto kProgressInterval = 400ms;
constexpr auto kExitGrace = 300ms;

namespace bounded = process_group::bounded;
using Stream = bounded::OutputStream;

// Writes what fits, waiting for room while the run goes on. Stops at the
// end of the input, when the reader is gone, or when the run ends.
void write_until_done_or_stopped(int pipe, std::string_view input, const std::stop_token& stop) {
  while (!input.empty()) {
    const ssize_t n = ::write(pipe, input.data(), input.size());
    if (n > 0) {
      input.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto ready = util::wait_ready_or_stop(pipe, POLLOUT, stop);
      if (ready && *ready) continue;
    }
    return;
  }
}

// A write to a pipe whose reader is gone raises SIGPIPE, which would end
// this whole program: the writer blocks it for its own thread and takes
// back the pending signal after a failed write.
void write_input(const std::stop_token& stop, util::UniqueFd pipe, const std::string& input) {
  util::PipeSignalHeld held;
  write_until_done_or_stopped(pipe.get(), input, stop);
  pipe.reset();
}

// The writer belongs to the run: its end wakes the writer from a pipe that
// nobody reads (a left-over process may hold it open) and joins it.
Result<util::OwnedThread> start_input_writer(util::UniqueFd& pipe, std::optional<std::string>& input) {
  if (!input || !pipe) {
    pipe.reset();
    return util::OwnedThread();
  }
  TRY_CONTEXT(util::set_nonblocking(pipe.get()), "Could not start the input writer");
  auto writer = [pipe = std::move(pipe), text = std::move(*input)](std::stop_token stop) mutable {
    write_input(stop, std::move(pipe), text);
  };
  return with_context(util::OwnedThread::start("corvandel-input", std::move(writer)),
                      "Could not start the input writer");
}

std::optional<std::int32_t> exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return std::nullopt;
}

class Run {
 public:
  Run(process_group::OwnedGroup& group, Stream out, Stream err, std::chrono::nanoseconds limit,
      const std::atomic<bool>& cancel, const ProgressHook& observe)
      : group_(group), out_(std::move(out)), err_(std::move(err)), limit_(limit), cancel_(cancel),
        observe_(observe) {}

  Result<Captured> until_end() {
    while (true) {
      auto ended = TRY(pass());
      if (ended) return std::move(*ended);
      // Output or the exit ends the wait at once, so that a quick command
      // costs no pass pauses; the flag and the clock are looked at again
      // after a pause at most.
      bounded::wait_for_activity(out_, err_, exited_at_ ? -1 : exit_watch_.get(), kPassPause);
    }
  }

 private:
  Result<std::optional<Captured>> pass() {
    if (TRY(bounded::read_turn(out_, kStreamCap))) output_limit_ = true;
    if (TRY(bounded::read_turn(err_, kStreamCap))) output_limit_ = true;
    bool stop_asked = false;
    const auto now = Clock::now();
    if (now - progress_mark_ >= kProgressInterval) {
      progress_mark_ = now;
      stop_asked = TRY(observe_(out_.bytes, err_.bytes, group_.child().id())) == Progress::Stop;
    }
    if (stop_asked || cancel_.load(std::memory_order_acquire)) return stopped(StopReason::Cancelled);
    const bool out_of_time = Clock::now() - start_ >= limit_;
    if (out_of_time) return stopped(StopReason::TimedOut);
    if (output_limit_) return stopped(StopReason::OutputLimit);
    return follow_exit();
  }

  Result<std::optional<Captured>> follow_exit() {
    if (!exited_at_) {
      auto status = TRY(group_.child().try_wait());
      if (!status) return std::optional<Captured>{};
      wait_status_ = *status;
      exited_at_ = Clock::now();
    }
    const bool drained = out_.eof && err_.eof;
    // Output still held open by a left-over process is not waited for long:
    // the group is killed when the run ends.
    if (drained || Clock::now() - *exited_at_ > kExitGrace) {
      return std::optional<Captured>{
          Captured{std::move(out_.bytes), std::move(err_.bytes), exit_status(wait_status_), std::nullopt}};
    }
    return std::optional<Captured>{};
  }

  std::optional<Captured> stopped(StopReason reason) {
    return Captured{std::move(out_.bytes), std::move(err_.bytes), std::nullopt, reason};
  }

  process_group::OwnedGroup& group_;
  Stream out_;
  Stream err_;
  std::chrono::nanoseconds limit_;
  const std::atomic<bool>& cancel_;
  const ProgressHook& observe_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point progress_mark_ = start_;
  bool output_limit_ = false;
  // Readable once the child has exited; without one (an old kernel) the
  // wait is the whole pause.
  util::UniqueFd exit_watch_{static_cast<int>(::syscall(SYS_pidfd_open, group_.child().id(), 0))};
  std::optional<Clock::time_point> exited_at_;
  int wait_status_ = 0;
};

}  // namespace

std::string_view stop_word(StopReason reason) {
  switch (reason) {
    case StopReason::TimedOut: return "timedOut";
    case StopReason::OutputLimit: return "outputLimit";
    case StopReason::Cancelled: return "cancelled";
  }
  return "cancelled";
}

ProgressHook no_progress() {
  return [](std::string_view, std::string_view, pid_t) -> Result<Progress> { return Progress::Continue; };
}

Result<Captured> run_process(util::Command command, std::chrono::nanoseconds limit, const std::atomic<bool>& cancel,
                             const ProgressHook& observe) {
  return run_process_with_input(std::move(command), std::nullopt, limit, cancel, observe);
}

Result<Captured> run_process_with_input(util::Command command, std::optional<std::string> input,
                                        std::chrono::nanoseconds limit, const std::atomic<bool>& cancel,
                                        const ProgressHook& observe) {
  // Once cancelled, nothing more starts: a process started anyway runs until
  // the first look at the flag, which can be long enough to act (a git
  // removing a worktree that the cancellation was to keep).
  if (cancel.load(std::memory_order_acquire)) return Captured{{}, {}, std::nullopt, StopReason::Cancelled};
  command.stdin_mode(input ? util::Stdio::Piped : util::Stdio::Null)
      .stdout_mode(util::Stdio::Piped)
      .stderr_mode(util::Stdio::Piped)
      .process_group(0);
  // The group is released (killed, reaped, forgotten) on every way out.
  process_group::OwnedGroup group =
      TRY_CONTEXT(process_group::spawn_engine_agent(command), "Could not start the configured executable");
  // Declared after the group, so it stops and is joined before the group goes.
  util::OwnedThread input_writer = TRY(start_input_writer(group.child().stdin_pipe(), input));
  constexpr const char* kConfiguring = "Could not configure output capture";
  Stream out = TRY(bounded::take_output(group.child().stdout_pipe(), "Missing stdout pipe", kConfiguring));
  Stream err = TRY(bounded::take_output(group.child().stderr_pipe(), "Missing stderr pipe", kConfiguring));
  return Run(group, std::move(out), std::move(err), limit, cancel, observe).until_end();
}

}  // namespace corvandel::automations::runner
