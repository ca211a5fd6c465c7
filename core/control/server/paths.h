// Where the control server lives: "control.sock" and "control.token" in
// the Corvandel home.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/util/error.h"

namespace corvandel::control::paths {

struct ControlPaths {
  std::filesystem::path dir;     // the Corvandel home
  std::filesystem::path socket;  // control.sock
  std::filesystem::path token;   // control.token

  // In CORVANDEL_HOME ("~" expanded), else in ~/.corvandel.
  static ControlPaths from_env();
  static ControlPaths in_dir(const std::filesystem::path& dir);

  // Refuses a socket path longer than 103 bytes (what macOS's sockaddr_un
  // takes, so that a home works on both systems): no desktop serves one.
  [[nodiscard]] Result<void> check_socket_length() const;
  // check_socket_length, then creates the folder with its parents and
  // makes it 0700.
  [[nodiscard]] Result<void> prepare() const;
  // The token file's text with white space trimmed at both ends.
  [[nodiscard]] Result<std::string> read_token() const;
  // Removes the socket file, then the token file, ignoring every failure.
  void cleanup() const;

  bool operator==(const ControlPaths&) const = default;
};

}  // namespace corvandel::control::paths
