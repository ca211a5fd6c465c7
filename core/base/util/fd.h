// Scoped file descriptors. Every descriptor we open is close-on-exec.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>
#include <utility>

#include "core/base/util/error.h"

namespace corvandel::util {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose both ends are close-on-exec.
Result<Pipe> make_pipe();

// A process started with a standard stream closed gives that number to the
// next descriptor it opens, and a child's set-up moving its streams onto
// 0-2 would overwrite such a descriptor or leave it close-on-exec. Returns
// `fd` when it is above them, else a close-on-exec copy above them, kept in
// `copy` until the child has started.
Result<int> above_standard_streams(int fd, UniqueFd& copy);

// open(2) with O_CLOEXEC added.
Result<UniqueFd> open_fd(const char* path, int flags, unsigned mode = 0);

// Reads to the end of the file, or `limit` bytes at most, retrying on
// EINTR. The bytes are as stored.
[[nodiscard]] Result<std::string> read_up_to(int fd, size_t limit);
[[nodiscard]] Result<std::string> read_all(int fd);

// Writes every byte, retrying on EINTR and short writes.
Result<void> write_all(int fd, const void* data, size_t size);

// Switches O_NONBLOCK on.
Result<void> set_nonblocking(int fd);

// Whether a write of up to PIPE_BUF bytes would go through at once: the
// descriptor polls writable without waiting.
bool writable_now(int fd);

// Keeps SIGPIPE from ending the program while this thread writes to a pipe
// whose reader may be gone; the write then fails with EPIPE. A pending
// SIGPIPE of a failed write is taken back before the old mask returns.
class PipeSignalHeld {
 public:
  PipeSignalHeld();
  ~PipeSignalHeld();
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t before_;
};

}  // namespace corvandel::util
