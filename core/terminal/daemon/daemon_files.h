// Internal to the daemon module: the lock that only one daemon of a
// folder holds.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "core/terminal/daemon/paths.h"

namespace corvandel::daemon {

// A line for the daemon's log (its standard error).
void print_daemon_line(const std::string& message);
Error symlink_refused();

// The exclusive advisory lock on "daemon.lock" that only one daemon of a
// folder holds; released when dropped. The lock file itself stays.
class DaemonLock {
 public:
  // DaemonError::AlreadyRunning when the lock is held elsewhere.
  [[nodiscard]] static Result<DaemonLock> acquire(const DaemonPaths& paths);

  DaemonLock(DaemonLock&&) = default;
  DaemonLock& operator=(DaemonLock&&) = default;
  ~DaemonLock();

 private:
  explicit DaemonLock(util::UniqueFd fd) : fd_(std::move(fd)) {}
  util::UniqueFd fd_;
};

}  // namespace corvandel::daemon
