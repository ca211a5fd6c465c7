// Wake descriptors: an eventfd that polls readable once woken, until
// cleared. How a thread, or a signal handler, ends another thread's
// poll(2).
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"

namespace corvandel::util {

[[nodiscard]] inline Result<UniqueFd> make_wake_fd() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return fail(Error::last_os().context("Could not make a wake-up descriptor"));
  return fd;
}

// Safe in a signal handler.
inline void wake(int fd) {
  const int saved = errno;
  const std::uint64_t one = 1;
  // Only a full counter refuses, and that one is woken already.
  (void)!::write(fd, &one, sizeof one);
  errno = saved;
}

// Takes back every wake so far: the next poll waits for a new one.
inline void clear_wake(int fd) {
  std::uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

}  // namespace corvandel::util
