#include "core/base/host/host.h"

#include <cerrno>
#include <sys/file.h>

namespace corvandel::host {

Result<void> lock(int fd, bool no_wait) {
  int operation = LOCK_EX | (no_wait ? LOCK_NB : 0);
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return fail(Error::last_os());
  }
  return {};
}

util::Command& detach_daemon(util::Command& command) { return command.new_session(); }

}  // namespace corvandel::host
