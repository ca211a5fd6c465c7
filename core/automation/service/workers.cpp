/*
 * Starts worker processes and ends them by closing their lease, with a kill as the fallback.
 * supervise() makes one check per call, for a caller that comes back regularly, while
 * stop_worker() blocks until the worker has ended or been killed.
 */
#include "core/automation/service/workers.h"

#include <thread>

#include "core/base/child_env/scrub.h"

namespace corvandel::automations::service {

namespace {

constexpr auto kStopPoll = std::chrono::milliseconds(30);

}  // namespace

void Active::close_lease() {
  // A repeated call must not restart the grace that overdue() measures.
  if (!lease) return;
  lease.reset();
  lease_closed = Clock::now();
}

bool Active::overdue() const { return lease_closed && Clock::now() - *lease_closed > kLeaseGrace; }

void Active::kill_and_reap() {
  (void)child.kill();
  (void)child.wait();
}

Result<WorkerState> supervise(Active& worker) {
  // Checked before the grace, so a worker that ended late counts as Exited, not Killed.
  if (TRY(worker.child.try_wait())) return WorkerState::Exited;
  if (!worker.overdue()) return WorkerState::Running;
  worker.kill_and_reap();
  return WorkerState::Killed;
}

Result<Active> spawn_worker(const std::filesystem::path& executable, const std::vector<std::string>& args,
                            const WorkerKind& kind) {
  util::Command command(executable.string());
  command.args(args)
      .stdin_mode(util::Stdio::Piped)
      .stdout_mode(util::Stdio::Null)
      .stderr_mode(util::Stdio::Null);
  child_env::restrict_scheduler(command);
  auto child = util::spawn(command);
  if (!child) return fail(std::move(child).error().context(std::string(kind.start_failed)));
  Active worker{std::move(*child), {}, std::nullopt};
  worker.lease = std::move(worker.child.stdin_pipe());
  if (!worker.lease) {
    // The process already runs here, so it is ended before the error drops its handle.
    worker.kill_and_reap();
    return fail(std::string(kind.missing_lease));
  }
  return worker;
}

void stop_worker(Active& worker) {
  worker.close_lease();
  // Counted from this call: a lease closed 8 s earlier still leaves up to 10 s more.
  const auto deadline = Clock::now() + kLeaseGrace;
  while (Clock::now() < deadline) {
    auto status = worker.child.try_wait();
    if (!status) break;
    if (*status) return;
    std::this_thread::sleep_for(kStopPoll);
  }
  worker.kill_and_reap();
}

}  // namespace corvandel::automations::service
