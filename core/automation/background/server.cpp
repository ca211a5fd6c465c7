#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "core/automation/background/background_internal.h"
#include "core/base/util/folder_presence.h"
#include "core/base/util/paths.h"
#include "core/base/util/process_info.h"
#include "core/base/util/unix_socket.h"
#include "core/base/util/wake_fd.h"
#include "core/work/workflows/workflows.h"

namespace corvandel::automations::background {

namespace fs = std::filesystem;
using service::AutomationService;

namespace {

using namespace std::chrono_literals;
using ControlClock = std::chrono::steady_clock;

constexpr auto kReadyDeadline = 8s;
constexpr auto kStoreCheckEvery = 1s;

// The bound socket, removed at the end only while the path still names it:
// a newer scheduler's socket at the same path is left alone.
struct Endpoint {
  fs::path path;
  util::UniqueFd listener;
  dev_t device = 0;
  ino_t inode = 0;

  void close_and_remove() {
    listener.reset();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) (void)::unlink(path.c_str());
  }
};

// Sleeps until a client connects to `listener` (-1: none), the runner's
// status changes, a termination signal comes or `until`. The wakes seen
// are cleared: the caller looks at the status and the signal flag next.
Result<void> wait_for_news(int listener, const AutomationService& runner, ControlClock::time_point until) {
  pollfd watched[] = {{listener, POLLIN, 0}, {runner.status_fd(), POLLIN, 0}, {ForegroundSignals::wake_fd(), POLLIN, 0}};
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - ControlClock::now()).count();
  const int timeout = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
  if (::poll(watched, 3, timeout) < 0 && errno != EINTR) return fail(Error::last_os());
  for (std::size_t n = 1; n < 3; ++n) {
    if (watched[n].revents != 0) util::clear_wake(watched[n].fd);
  }
  return {};
}

// True once the runner reports running; false when a termination signal
// came first. The runner's own failure, or its silence for 8 s, is the
// error.
Result<bool> wait_until_runner_ready(AutomationService& runner) {
  const auto deadline = ControlClock::now() + kReadyDeadline;
  for (;;) {
    SchedulerStatus status = runner.status();
    if (status.running) return true;
    if (ForegroundSignals::received()) return false;
    if (status.message.find("unavailable") != std::string::npos || ControlClock::now() >= deadline) {
      return fail(status.message);
    }
    TRY(wait_for_news(-1, runner, deadline));
  }
}

// Only this user's socket is replaced: anything else at the path may be
// someone's file.
Result<void> clear_socket_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return fail(std::string(kUnsafeEndpoint));
  if (::unlink(path.c_str()) != 0) return fail(Error::last_os());
  return {};
}

Result<Endpoint> bind_endpoint(const fs::path& socket_folder, const fs::path& store_directory) {
  Endpoint endpoint;
  endpoint.path = TRY(socket_path_in(socket_folder, store_directory));
  TRY(clear_socket_path(endpoint.path));
  endpoint.listener = TRY(util::unix_socket::listen_at(endpoint.path));
  if (::chmod(endpoint.path.c_str(), 0600) != 0) return fail(Error::last_os());
  struct stat st {};
  if (::lstat(endpoint.path.c_str(), &st) != 0) return fail(Error::last_os());
  endpoint.device = st.st_dev;
  endpoint.inode = st.st_ino;
  TRY(util::set_nonblocking(endpoint.listener.get()));
  return endpoint;
}

Reply answer(int connection, const SchedulerStatus& status, AutomationService& runner, bool& stop_requested) {
  auto request = read_message<Request>(connection);
  if (!request) return Reply{std::nullopt, request.error().message()};
  if (request->action == Request::Action::Status) return Reply{status, std::nullopt};
  if (request->owner != status.owner) return Reply{std::nullopt, std::string(kOwnerChanged)};
  stop_requested = true;
  runner.request_stop();
  return Reply{SchedulerStatus{status.running, std::string(kStoppingMessage), status.owner}, std::nullopt};
}

// One connection at a time, each bounded by its time-outs. Ends when the
// runner stops: successfully after a stop (asked for, signalled, or the
// store folder gone), else with its message. Between connections it
// sleeps, looking at the store folder once a second.
Result<void> serve(int listener, AutomationService& runner, const util::FolderPresence& store) {
  bool stop_requested = false;
  auto next_store_check = ControlClock::now() + kStoreCheckEvery;
  for (;;) {
    if (ForegroundSignals::received() && !stop_requested) {
      stop_requested = true;
      runner.request_stop();
    }
    if (ControlClock::now() >= next_store_check) {
      next_store_check = ControlClock::now() + kStoreCheckEvery;
      if (!stop_requested && store.gone()) {
        stop_requested = true;
        runner.request_stop();
      }
    }
    SchedulerStatus status = runner.status();
    if (!status.running) {
      if (stop_requested) return {};
      return fail(status.message);
    }
    util::UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        TRY(wait_for_news(listener, runner, next_store_check));
        continue;
      }
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    TRY(set_io_timeouts(connection.get()));
    Reply reply = answer(connection.get(), status, runner, stop_requested);
    // A client that has gone is no concern of the scheduler's.
    (void)util::unix_socket::send_all(connection.get(), reply_line(reply) + "\n");
  }
}

}  // namespace

Result<void> run_control_in(const fs::path& store_directory, const fs::path& socket_folder) {
  TRY(workflows::WorkflowStore::open(store_directory));
  const fs::path canonical = TRY(util::canonical(store_directory));
  const util::FolderPresence store = TRY(util::FolderPresence::of(canonical));
  const fs::path executable = TRY(util::current_executable());
  AutomationService runner = TRY(AutomationService::start(canonical, executable));
  if (!TRY(wait_until_runner_ready(runner))) return {};
  // Bound only now that the runner holds its lock: a second scheduler of
  // the same store never gets this far.
  Endpoint endpoint = TRY(bind_endpoint(socket_folder, canonical));
  Result<void> served = serve(endpoint.listener.get(), runner, store);
  runner.shutdown();
  endpoint.close_and_remove();
  return served;
}

Result<void> run_control(const fs::path& store_directory) {
  return run_control_in(store_directory, socket_directory());
}

}  // namespace corvandel::automations::background
