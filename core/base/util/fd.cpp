/*
 * Owns file descriptors and wraps the system calls on them, returning failures as errors built
 * from errno. The read and write loops carry on after interruptions and partial transfers.
 * PipeSignalHeld is a guard to keep in scope around writes to a pipe: it blocks SIGPIPE for the
 * calling thread, then clears it and restores the earlier mask.
 */
#include "core/base/util/fd.h"

#include <poll.h>
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace corvandel::util {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::last_os());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<int> above_standard_streams(int fd, UniqueFd& copy) {
  if (fd > STDERR_FILENO) return fd;
  // The last argument is the lowest number allowed, here 3, so the copy cannot land on a standard
  // stream.
  copy.reset(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!copy) return fail(Error::last_os());
  return copy.get();
}

Result<UniqueFd> open_fd(const char* path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  return UniqueFd(fd);
}

Result<std::string> read_up_to(int fd, size_t limit) {
  std::string bytes;
  char buffer[64 * 1024];
  while (bytes.size() < limit) {
    // The request shrinks near the limit: with 100000, the first read asks for 65536 bytes and, if
    // that is filled, the next for 34464.
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

Result<std::string> read_all(int fd) { return read_up_to(fd, std::numeric_limits<size_t>::max()); }

Result<void> write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    // A write may take part of the data, so the next round starts at the first byte not yet
    // accepted.
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<void> set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // The flags read above are kept, because F_SETFL replaces the whole set.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(Error::last_os());
  return {};
}

bool writable_now(int fd) {
  pollfd ready{fd, POLLOUT, 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0;
}

PipeSignalHeld::PipeSignalHeld() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
}

PipeSignalHeld::~PipeSignalHeld() {
  const timespec no_wait{0, 0};
  // Takes a pending SIGPIPE off without waiting. This must come before the mask is restored, or
  // the signal would be delivered at that moment.
  while (sigtimedwait(&pipe_, nullptr, &no_wait) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

}  // namespace corvandel::util
