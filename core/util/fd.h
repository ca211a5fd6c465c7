// Scoped file descriptors. Every descriptor we open is close-on-exec.
#pragma once

#include <utility>

#include "core/util/error.h"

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

// open(2) with O_CLOEXEC added.
Result<UniqueFd> open_fd(const char* path, int flags, unsigned mode = 0);

// Writes every byte, retrying on EINTR and short writes.
Result<void> write_all(int fd, const void* data, size_t size);

// Switches O_NONBLOCK on.
Result<void> set_nonblocking(int fd);

}  // namespace corvandel::util
