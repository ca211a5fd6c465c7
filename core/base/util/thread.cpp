/*
 * Ends owned threads by joining them, and lets a blocking wait on a descriptor be cut short by a
 * stop request, which an eventfd turns into input that poll can see.
 */
#include "core/base/util/thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/base/util/fd.h"

namespace corvandel::util {

void OwnedThread::join() {
  if (thread_.joinable()) thread_.join();
}

void OwnedThread::stop_and_join() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

Result<bool> wait_ready_or_stop(int fd, short events, const std::stop_token& stop) {
  // Declared before the callback that writes to it, so it outlives that callback.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(Error::last_os().context("Could not make a wake-up descriptor"));
  // Runs at once when the stop came before.
  std::stop_callback on_stop(stop, [&wake] {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  });
  pollfd watched[2] = {{fd, events, 0}, {wake.get(), POLLIN, 0}};
  while (true) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    // Checked first, so a stop wins when both descriptors are ready.
    if (watched[1].revents != 0) return false;
    if (watched[0].revents != 0) return true;
  }
}

}  // namespace corvandel::util
