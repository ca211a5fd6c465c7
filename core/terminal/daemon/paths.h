// The terminal daemon's folder under the Corvandel home and its fixed file
// names.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/util/error.h"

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

}  // namespace corvandel::daemon
