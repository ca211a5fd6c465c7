/*
 * Wraps flock for turn-taking between processes. lock makes the system call; lock_file and
 * try_lock_file open the file and return the descriptor that holds the lock, so a caller must keep
 * it for its whole turn. lock_beside derives the lock file from a store's path.
 */
#include "core/base/host/host.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "core/base/util/paths.h"

namespace corvandel::host {

Result<void> lock(int fd, bool no_wait) {
  int operation = LOCK_EX | (no_wait ? LOCK_NB : 0);
  while (::flock(fd, operation) != 0) {
    // A signal can end the wait with EINTR; the call is then repeated, and other errors are
    // returned.
    if (errno != EINTR) return fail(Error::last_os());
  }
  return {};
}

namespace {

std::string lock_file_failure(const std::filesystem::path& path) { return "could not lock " + util::path_text(path); }

Result<util::UniqueFd> open_lock_file(const std::filesystem::path& path) {
  return util::open_fd(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
}

}  // namespace

Result<util::UniqueFd> lock_file(const std::filesystem::path& path) {
  util::UniqueFd fd = TRY_CONTEXT(open_lock_file(path), lock_file_failure(path));
  TRY_CONTEXT(lock(fd.get(), /*no_wait=*/false), lock_file_failure(path));
  return fd;
}

Result<std::optional<util::UniqueFd>> try_lock_file(const std::filesystem::path& path) {
  util::UniqueFd fd = TRY_CONTEXT(open_lock_file(path), lock_file_failure(path));
  if (auto locked = lock(fd.get(), /*no_wait=*/true); !locked) {
    const IoError* io = locked.error().io_error();
    // Only this error means that someone else holds the lock. Others are reported, so a caller
    // does not take a broken lock file for a busy one.
    if (io != nullptr && io->os_code == EWOULDBLOCK) return std::nullopt;
    return fail(std::move(locked).error().context(lock_file_failure(path)));
  }
  return fd;
}

Result<util::UniqueFd> lock_beside(const std::filesystem::path& store) {
  // A bare file name has no parent path; its lock file goes in the current folder.
  if (store.has_parent_path()) TRY(util::create_private_directories(store.parent_path()));
  std::filesystem::path lock_path = store;
  // += appends without a separator: "home/jobs.json" becomes "home/jobs.json.lock".
  lock_path += ".lock";
  return lock_file(lock_path);
}

util::Command& detach_daemon(util::Command& command) { return command.new_session(); }

}  // namespace corvandel::host
