// Internal to the daemon module: what the daemon itself keeps in its
// folder, the lock that only one daemon of a folder holds, its private
// small files and its access token.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "core/terminal/daemon/paths.h"

namespace corvandel::daemon {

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

namespace paths {

// Replaces the file by removal and exclusive creation (mode 0600, no link
// followed), writes all bytes and flushes them to the device.
[[nodiscard]] Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);
// 64 lowercase hexadecimal characters from two random version-4 UUIDs.
std::string new_token();
// Compares a presented token with the daemon's without stopping at the
// first difference, so the time taken tells nothing about the token.
bool token_matches(std::string_view presented, std::string_view token);

}  // namespace paths
}  // namespace corvandel::daemon
