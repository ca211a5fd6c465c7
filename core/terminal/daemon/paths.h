// The terminal daemon's folder under the Corvandel home: its fixed file
// names, the single-daemon lock, private small files and the access token.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::daemon {

// Built the same way by the daemon, the client, the attach bridge and the
// desktop, so every party agrees on where the socket and token live.
struct DaemonPaths {
  std::filesystem::path dir;     // <home>/daemon
  std::filesystem::path socket;  // daemon.sock
  std::filesystem::path token;   // daemon.token
  std::filesystem::path pid;     // daemon.pid
  std::filesystem::path log;     // daemon.log

  // The folder "daemon" in CORVANDEL_HOME ("~" expanded), else in
  // ~/.corvandel.
  static DaemonPaths from_env();
  static DaemonPaths in_dir(const std::filesystem::path& dir);

  // Refuses a socket path a Unix socket cannot take, then creates the
  // folder and makes it 0700.
  [[nodiscard]] Result<void> prepare() const;
  // Removes the socket, token and pid files, ignoring every failure.
  void cleanup() const;
  // The token file's text with white space trimmed at both ends.
  [[nodiscard]] Result<std::string> read_token() const;

  bool operator==(const DaemonPaths&) const = default;
};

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
