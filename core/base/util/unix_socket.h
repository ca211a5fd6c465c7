// The Unix-socket calls of the local servers and their clients (the
// terminal daemon, the control socket), each descriptor close-on-exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::util::unix_socket {

[[nodiscard]] Result<UniqueFd> connect_to(const std::filesystem::path& path);
[[nodiscard]] Result<UniqueFd> listen_at(const std::filesystem::path& path);
// Zero removes the time-out.
[[nodiscard]] Result<void> set_receive_timeout(int fd, std::chrono::seconds timeout);
// A send that makes no progress for this long fails; zero removes the
// time-out.
[[nodiscard]] Result<void> set_send_timeout(int fd, std::chrono::seconds timeout);
[[nodiscard]] Result<UniqueFd> duplicate(int fd);
// Whether the peer runs as this process's effective user (SO_PEERCRED).
bool same_user_peer(int fd);
// The peer's process (SO_PEERCRED): for a client, the server that listens.
std::optional<pid_t> peer_process(int fd);
// Whether a read or write failed because it waited out the socket's
// time-out: the peer took the connection but did not answer.
bool waited_out(const Error& error);
// Every byte; a peer that has gone is an error, never SIGPIPE.
[[nodiscard]] Result<void> send_all(int fd, std::string_view bytes);
// What fits now, without waiting; for a short last word to a new
// connection about to be closed.
void send_without_waiting(int fd, std::string_view bytes);

}  // namespace corvandel::util::unix_socket
