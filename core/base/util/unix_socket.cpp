/*
 * Opens, configures and writes to Unix stream sockets through thin wrappers over the system calls.
 * connect_to() and listen_at() share the address and socket helpers and hand back an owning
 * UniqueFd, so an early error return closes the socket; the functions that take a plain descriptor
 * leave its closing to the caller.
 */
#include "core/base/util/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvandel::util::unix_socket {
namespace {

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the zeroed structure supplies: with
  // Linux's 108-byte field, 107 bytes fit and 108 are refused.
  if (path.native().size() >= sizeof address.sun_path) {
    return fail(Error::io(IoKind::InvalidInput, "path must be shorter than SUN_LEN"));
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

Result<UniqueFd> stream_socket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::last_os());
  return fd;
}

}  // namespace

Result<UniqueFd> connect_to(const std::filesystem::path& path) {
  sockaddr_un address = TRY(socket_address(path));
  UniqueFd fd = TRY(stream_socket());
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return fail(Error::last_os());
  }
  return fd;
}

// bind creates the socket file and fails if the path exists, even as a leftover of an ended
// server; clearing it first is the caller's part.
Result<UniqueFd> listen_at(const std::filesystem::path& path) {
  sockaddr_un address = TRY(socket_address(path));
  UniqueFd fd = TRY(stream_socket());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(Error::last_os());
  }
  return fd;
}

Result<void> set_receive_timeout(int fd, std::chrono::seconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) return fail(Error::last_os());
  return {};
}

Result<void> set_send_timeout(int fd, std::chrono::seconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) return fail(Error::last_os());
  return {};
}

// Both descriptors refer to one open socket, so a time-out set through either applies to both.
Result<UniqueFd> duplicate(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(Error::last_os());
  return UniqueFd(copy);
}

bool same_user_peer(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
  return peer.uid == ::geteuid();
}

std::optional<pid_t> peer_process(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // The kernel gives pid 0 for a peer outside this process's PID namespace; that counts as
  // unknown.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer || peer.pid <= 0) {
    return std::nullopt;
  }
  return peer.pid;
}

bool waited_out(const Error& error) {
  const IoError* io = error.io_error();
  return io != nullptr && (io->os_code == EAGAIN || io->os_code == EWOULDBLOCK);
}

Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    // send may take only part: of 10 bytes with 4 taken, the next round sends the last 6. After an
    // error the caller cannot tell how much went out.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void send_without_waiting(int fd, std::string_view bytes) {
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace corvandel::util::unix_socket
