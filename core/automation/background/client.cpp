/*
 * Finds, starts and stops the scheduler process of a store folder, talking to it through request()
 * on its socket. Starting goes from ensure_running through the start lock to start_locked, which
 * probes first and spawns a process when nothing answers, then polls until that process reports
 * running. Stopping names the expected owner and polls until the scheduler is gone. The outcome of
 * the latest start is kept in last_error_, under its mutex, for status() to report.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/automation/background/background.h"
#include "core/base/child_env/scrub.h"
#include "core/base/host/host.h"
#include "core/base/redact/redact.h"
#include "core/base/util/paths.h"
#include "core/base/util/process.h"
#include "core/base/util/process_info.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/work/workflows/workflows.h"

namespace corvandel::automations::background {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartLockWait = 8s;
constexpr auto kStartLockPause = 40ms;
constexpr auto kReadyWait = 8s;
constexpr auto kReadyPause = 40ms;
constexpr auto kStopWait = 20s;
constexpr auto kStopPause = 50ms;
constexpr std::size_t kLogReportLimit = 4096;

// Private, never through a link, and never a FIFO that could stall the open.
Result<util::UniqueFd> open_regular(const fs::path& path, int flags, std::string_view not_regular) {
  // O_NONBLOCK makes a write-only open of a FIFO without a reader fail at once; one with a reader
  // opens and is caught by the S_ISREG check. That check looks at the open descriptor, so the file
  // checked is the file used.
  auto fd = TRY(util::open_fd(path.c_str(), flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode)) return fail(std::string(not_regular));
  return fd;
}

Result<void> take_start_lock(int fd) {
  // Polls instead of blocking so that the wait can end. Only EWOULDBLOCK means another holder;
  // other errors return at once.
  const auto deadline = Clock::now() + kStartLockWait;
  for (;;) {
    auto locked = host::lock(fd, /*no_wait=*/true);
    if (locked) return {};
    const IoError* io = locked.error().io_error();
    if (io == nullptr || io->os_code != EWOULDBLOCK) {
      return fail("Could not lock scheduler startup: " + locked.error().message());
    }
    if (Clock::now() >= deadline) return fail("Another scheduler startup is still in progress");
    std::this_thread::sleep_for(kStartLockPause);
  }
}

// What the scheduler wrote before it died, secrets masked.
std::string log_report(const fs::path& log) {
  auto fd = util::open_regular(log, util::Links::Refuse);
  if (!fd) return {};
  // The byte limit can cut a character in half, so the text is made valid UTF-8 before it is
  // masked.
  std::string text = util::lossy_utf8(util::read_up_to(fd->get(), kLogReportLimit).value_or(""));
  return std::string(util::trim_unicode(redact::redact_with_report(text).first));
}

bool something_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<util::Child> spawn_scheduler(const fs::path& executable, const fs::path& store, int log) {
  util::Command command(executable.string());
  // dispatch_worker accepts exactly these two arguments. It prints its failure to standard error,
  // which goes to the log that log_report reads.
  command.arg("--corvandel-scheduler")
      .arg(store.string())
      .stdin_mode(util::Stdio::Null)
      .stdout_mode(util::Stdio::Null)
      .stderr_fd(log);
  child_env::restrict_scheduler(command);
  host::detach_daemon(command);
  return with_context(util::spawn(command), "Could not start the background scheduler");
}

// Probes until the new scheduler answers running. A child still alive at
// the end, ready or not, goes to the reaper so it never stays a zombie.
Result<SchedulerStatus> wait_until_ready(util::Child child, const fs::path& store, const fs::path& log) {
  const auto deadline = Clock::now() + kReadyWait;
  for (;;) {
    auto probe = request(store, std::nullopt);
    // A failed probe is normal at first: the scheduler binds its socket only once its runner is
    // running.
    if (probe && probe->running) {
      host::reap_when_exited(std::move(child));
      return std::move(*probe);
    }
    auto exited = child.try_wait();
    if (!exited) {
      host::reap_when_exited(std::move(child));
      return fail(std::move(exited).error());
    }
    // try_wait has already collected this child, so the reaper is not needed.
    if (*exited) return fail("Scheduler exited (" + util::status_words(**exited) + "): " + log_report(log));
    if (Clock::now() >= deadline) {
      // The child is left running and may still become ready; a later ensure_running would then
      // find it by its probe.
      host::reap_when_exited(std::move(child));
      return fail("Scheduler startup has not confirmed readiness; inspect " + log.string());
    }
    std::this_thread::sleep_for(kReadyPause);
  }
}

}  // namespace

// Held by pointer because a mutex cannot move and the handle must. A moved-from handle has none,
// so ensure_running() and status() must not be called on it.
struct BackgroundScheduler::LastError {
  mutable std::mutex mutex;
  std::optional<std::string> text;
};

BackgroundScheduler::BackgroundScheduler(fs::path store_directory, fs::path executable)
    : store_directory_(std::move(store_directory)),
      executable_(std::move(executable)),
      last_error_(std::make_unique<LastError>()) {}

BackgroundScheduler::BackgroundScheduler(BackgroundScheduler&&) noexcept = default;
BackgroundScheduler& BackgroundScheduler::operator=(BackgroundScheduler&&) noexcept = default;
BackgroundScheduler::~BackgroundScheduler() = default;

BackgroundScheduler BackgroundScheduler::start(fs::path store_directory, fs::path executable) {
  BackgroundScheduler scheduler(std::move(store_directory), std::move(executable));
  // A failure is kept as the last start error, for status() to tell.
  (void)scheduler.ensure_running();
  return scheduler;
}

Result<SchedulerStatus> BackgroundScheduler::ensure_running() {
  // The lambda turns an early return from any step into one result, which is recorded below.
  auto started = [&]() -> Result<SchedulerStatus> {
    TRY(workflows::WorkflowStore::open(store_directory_));
    const fs::path canonical = TRY(util::canonical(store_directory_));
    // Held until the lambda returns, so the probe, the spawn and the wait for readiness all happen
    // under the lock.
    util::UniqueFd lock =
        TRY(open_regular(canonical / kStartLockName, 0, "Scheduler start lock must be a regular file"));
    TRY(take_start_lock(lock.get()));
    return start_locked(canonical);
  }();
  // Taken after the startup, so status() on another thread is not held up while a scheduler
  // starts.
  std::lock_guard guard(last_error_->mutex);
  if (started) {
    last_error_->text.reset();
  } else {
    last_error_->text = "Background scheduler unavailable: " + started.error().full_message();
  }
  return started;
}

Result<SchedulerStatus> BackgroundScheduler::start_locked(const fs::path& canonical) {
  // Needs the start lock: without it two callers could both get no answer and both spawn. The
  // probe also finds a scheduler that another process started while this one waited for the lock.
  if (auto probe = request(canonical, std::nullopt)) {
    if (probe->running) return std::move(*probe);
    return fail(probe->message);
  }
  const fs::path log_path = canonical / kStartLogName;
  // Emptied for each spawn, so an exit report does not quote an earlier attempt.
  util::UniqueFd log = TRY(open_regular(log_path, O_TRUNC, "Scheduler startup log must be a regular file"));
  util::Child child = TRY(spawn_scheduler(executable_, canonical, log.get()));
  return wait_until_ready(std::move(child), canonical, log_path);
}

SchedulerStatus BackgroundScheduler::status() const {
  if (auto answered = request(store_directory_, std::nullopt)) return std::move(*answered);
  std::lock_guard guard(last_error_->mutex);
  // The empty owner is one that stop_expected refuses.
  return SchedulerStatus{false, last_error_->text.value_or(std::string(kStoppedOrUnavailable)), ""};
}

Result<void> BackgroundScheduler::stop_expected(std::string_view owner) {
  if (owner.empty()) return fail("Refresh scheduler status before stopping it");
  return stop_owner(owner);
}

Result<void> BackgroundScheduler::stop_owner(std::string_view owner) {
  auto current = request(store_directory_, std::nullopt);
  if (!current) {
    const fs::path path = TRY(socket_path(store_directory_));
    // No answer and no socket file counts as already stopped. A file without an answer leaves the
    // owner unknown, so the call fails.
    if (something_at(path)) {
      return fail(std::move(current).error().context("Could not verify scheduler ownership; no process was signalled"));
    }
    return {};
  }
  if (current->owner != owner) return fail(std::string(kOwnerChanged));
  // The scheduler compares the owner again, which covers a change since the probe above.
  TRY(request(store_directory_, current->owner));
  const auto deadline = Clock::now() + kStopWait;
  for (;;) {
    auto probe = request(store_directory_, std::nullopt);
    if (!probe) {
      // No answer alone is not the end: the scheduler stops serving, shuts its runner down and
      // only then removes the socket file.
      if (!something_at(TRY(socket_path(store_directory_)))) return {};
    } else if (probe->owner != current->owner) {
      return fail("Scheduler owner changed while stopping; the new owner was not stopped");
    } else if (!probe->running) {
      return {};
    }
    if (Clock::now() >= deadline) {
      return fail("Scheduler has not confirmed shutdown; retained workers were not killed by PID");
    }
    std::this_thread::sleep_for(kStopPause);
  }
}

}  // namespace corvandel::automations::background
