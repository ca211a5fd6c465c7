#include "core/base/host/host.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "core/base/util/paths.h"

namespace corvandel::host {

Result<void> lock(int fd, bool no_wait) {
  int operation = LOCK_EX | (no_wait ? LOCK_NB : 0);
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return fail(Error::last_os());
  }
  return {};
}

Result<util::UniqueFd> lock_file(const std::filesystem::path& path) {
  const std::string context = "could not lock " + util::path_text(path);
  util::UniqueFd fd = TRY_CONTEXT(util::open_fd(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600), context);
  TRY_CONTEXT(lock(fd.get(), /*no_wait=*/false), context);
  return fd;
}

Result<util::UniqueFd> lock_beside(const std::filesystem::path& store) {
  if (store.has_parent_path()) TRY(util::create_private_directories(store.parent_path()));
  std::filesystem::path lock_path = store;
  lock_path += ".lock";
  return lock_file(lock_path);
}

util::Command& detach_daemon(util::Command& command) { return command.new_session(); }

}  // namespace corvandel::host
