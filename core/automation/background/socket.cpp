/*
 * Sends one request line to a scheduler over a Unix domain socket and turns the one reply line
 * into a status or an error. The socket's file name is derived from the store directory, so the
 * same canonical directory leads to the same socket. request finds that path and hands it to
 * request_at, which checks the socket file, connects, sets the time limits, sends and reads. The
 * order matters: the path length is checked before the address is filled, and the descriptor goes
 * back to blocking mode before any data moves.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/automation/background/background_internal.h"
#include "core/base/util/digest.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/unix_socket.h"

namespace corvandel::automations::background {

namespace fs = std::filesystem;

namespace {

// Applied separately to the connect wait, to a receive and to a send, so a whole exchange can last
// longer than this.
constexpr int kIoTimeoutMs = 500;
// sockaddr_un holds 108 bytes on Linux but 104 on macOS; the smaller
// limit keeps the path valid on both.
constexpr std::size_t kMaxSocketPath = 103;

// The mode must be exactly 0700: the mask 07777 also covers the set-id and sticky bits, so 01700
// is refused as well as 0755.
bool private_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700 && st.st_uid == ::geteuid();
}

// Looser than the folder test: group and other bits must be clear, while the owner's own bits may
// be anything, so both 0600 and 0700 pass.
bool private_socket(const struct stat& st) {
  return S_ISSOCK(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid();
}

// Undoes the O_NONBLOCK that connect_within_timeout sets. The socket timeouts take effect on
// blocking calls; a non-blocking receive would fail at once when no data is there yet.
Result<void> set_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(Error::last_os());
  return {};
}

// Precondition: the path is at most kMaxSocketPath bytes, which request_at checks, because the
// copy has no bound of its own. The address starts zeroed, so the byte after the path is the
// terminator. On success the descriptor is left non-blocking.
Result<void> connect_within_timeout(int fd, const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(Error::last_os());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return {};
  if (errno != EINPROGRESS) return fail(Error::last_os());
  pollfd writable{fd, POLLOUT, 0};
  if (::poll(&writable, 1, kIoTimeoutMs) <= 0) return fail("Scheduler socket connect timed out or was interrupted");
  // Writable means the attempt has ended, not that it succeeded; SO_ERROR holds the outcome, with
  // 0 for a connection.
  int pending = 0;
  socklen_t size = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return fail(Error::last_os());
  if (pending != 0) return fail(Error::os(pending));
  return {};
}

}  // namespace

Result<void> set_io_timeouts(int fd) {
  // 500 ms becomes 500000 microseconds in the second field. That field must stay below one
  // million, so a limit of 1000 ms or more would have to fill the seconds field too.
  timeval limit{0, kIoTimeoutMs * 1000};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return fail(Error::last_os());
  }
  return set_blocking(fd);
}

Result<std::string> read_line(int fd) {
  std::string line;
  char buffer[kMessageLimit];
  while (line.size() <= kMessageLimit && line.find('\n') == std::string::npos) {
    // One byte beyond the limit may be read, so that an overlong line ends up larger than
    // kMessageLimit and is refused below instead of passing as a cut one.
    const std::size_t room = kMessageLimit + 1 - line.size();
    ssize_t n = ::recv(fd, buffer, std::min(room, sizeof buffer), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    // The peer closed the stream. A partial line then lacks its newline and fails the final check.
    if (n == 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  // Keeps the newline and drops whatever arrived after it, so one call yields one message and
  // later bytes are lost to the next call.
  if (auto end = line.find('\n'); end != std::string::npos) line.resize(end + 1);
  if (!util::is_valid_utf8(line)) return fail(Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  if (line.empty() || line.size() > kMessageLimit || line.back() != '\n') return fail(std::string(kInvalidMessage));
  return line;
}

template <>
Result<Request> read_message<Request>(int fd) {
  return parse_request(TRY(read_line(fd)));
}

template <>
Result<Reply> read_message<Reply>(int fd) {
  return parse_reply(TRY(read_line(fd)));
}

fs::path socket_directory() { return fs::path("/tmp/corvandel-schedulers-" + std::to_string(::geteuid())); }

Result<fs::path> socket_path_in(const fs::path& folder, const fs::path& store_directory) {
  // An existing entry is accepted here because the check that follows decides. lstat does not
  // follow links, so a symbolic link in the folder's place is refused even when it points to a
  // private folder.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::last_os());
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !private_folder(st)) return fail(std::string(kPrivateFolder));
  // Hashing gives a name of fixed length, 32 digits plus ".sock", however long the store path is.
  // For user 1000 the full path has 30 + 1 + 37 = 68 bytes, under the limit of 103.
  std::string digest = util::sha256_hex(util::canonical_path(store_directory).native());
  return folder / (digest.substr(0, 32) + ".sock");
}

Result<fs::path> socket_path(const fs::path& store_directory) {
  return socket_path_in(socket_directory(), store_directory);
}

Result<SchedulerStatus> request_at(const fs::path& socket, std::optional<std::string_view> owner) {
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0) return fail(Error::last_os());
  if (!private_socket(st)) return fail(std::string(kNotPrivateSocket));
  if (socket.native().size() > kMaxSocketPath) return fail("Scheduler socket path is too long");
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::last_os().context("Could not protect scheduler socket descriptor"));
  TRY(connect_within_timeout(fd.get(), socket));
  TRY(set_io_timeouts(fd.get()));
  // An owner makes this a stop request carrying that owner; without one the default Request is
  // sent.
  Request asked = owner ? Request{Request::Action::Stop, std::string(*owner)} : Request{};
  TRY(util::unix_socket::send_all(fd.get(), request_line(asked) + "\n"));
  Reply reply = TRY(read_message<Reply>(fd.get()));
  // An error in the reply wins even if a status came with it.
  if (reply.error) return fail(*reply.error);
  if (!reply.status) return fail("Missing scheduler status");
  return std::move(*reply.status);
}

Result<SchedulerStatus> request(const fs::path& store_directory, std::optional<std::string_view> owner) {
  return request_at(TRY(socket_path(store_directory)), owner);
}

}  // namespace corvandel::automations::background
