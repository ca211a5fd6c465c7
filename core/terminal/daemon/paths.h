// The terminal daemon's folder under the Corvandel home and its fixed file
// names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

// The private files and tokens of a socket server; the control server
// writes and checks its own token with them too.
namespace paths {

// Replaces the file whole or not at all: the bytes go to a private (0600)
// temporary, flushed to the device and renamed over it, so a full disk
// leaves the previous file as it was. A link at the path is itself
// replaced, never followed.
[[nodiscard]] Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);
// 64 lowercase hexadecimal characters from two random version-4 UUIDs.
std::string new_token();
// Compares a presented token with the daemon's without stopping at the
// first difference, so the time taken tells nothing about the token.
bool token_matches(std::string_view presented, std::string_view token);

}  // namespace paths

}  // namespace corvandel::daemon
