/*
 * Takes the runner lock by opening the lock file, checking what was opened and locking it, each
 * step on the same descriptor.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "core/base/host/host.h"
#include "core/work/automations/service.h"

namespace corvandel::automations::service {

Result<RunnerLock> lock(const std::filesystem::path& directory) {
  std::filesystem::path path = directory / kRunnerLockName;
  // Non-blocking so that a FIFO planted under the name cannot stall us.
  auto fd = TRY(util::open_fd(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600));
  struct stat st;
  // Asked of the open descriptor, so replacing the path after the open cannot change what is
  // judged.
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode)) return fail("Runner lock must be a regular file");
  if (auto locked = host::lock(fd.get(), true); !locked) {
    return fail(std::move(locked).error().context("Another Corvandel process owns the automation runner"));
  }
  return RunnerLock(std::move(fd));
}

}  // namespace corvandel::automations::service
