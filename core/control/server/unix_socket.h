// Internal to the control server: the Unix-socket calls it makes, each
// descriptor close-on-exec.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::control::server::unix_socket {

[[nodiscard]] Result<util::UniqueFd> connect_to(const std::filesystem::path& path);
[[nodiscard]] Result<util::UniqueFd> listen_at(const std::filesystem::path& path);
// Zero removes the time-out.
[[nodiscard]] Result<void> set_receive_timeout(int fd, std::chrono::seconds timeout);
[[nodiscard]] Result<util::UniqueFd> duplicate(int fd);
// Whether the peer runs as this process's effective user (SO_PEERCRED).
bool same_user_peer(int fd);
// Every byte; a peer that has gone is an error, never SIGPIPE.
[[nodiscard]] Result<void> send_all(int fd, std::string_view bytes);

}  // namespace corvandel::control::server::unix_socket
