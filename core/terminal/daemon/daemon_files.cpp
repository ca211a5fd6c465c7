#include "core/terminal/daemon/daemon_files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/host/host.h"
#include "core/base/util/digest.h"
#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/uuid.h"
#include "core/terminal/daemon/frames.h"

namespace corvandel::daemon {
namespace fs = std::filesystem;

Error symlink_refused() { return Error::io(IoKind::InvalidInput, "refusing to use a symlink"); }

void print_daemon_line(const std::string& message) {
  std::fprintf(stderr, "corvandel daemon: %s\n", message.c_str());
}

namespace {


// The descriptor was opened with O_NOFOLLOW; the check stays for files
// opened some other way.
Result<void> refuse_symlink(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::last_os());
  if (S_ISLNK(st.st_mode)) return fail(symlink_refused());
  return {};
}

Result<void> make_private(int fd) {
  if (::fchmod(fd, 0600) != 0) return fail(Error::last_os());
  return {};
}

std::string hex_without_hyphens(const util::Uuid& uuid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : uuid.bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

}  // namespace

Result<DaemonLock> DaemonLock::acquire(const DaemonPaths& paths) {
  fs::path lock_path = paths.dir / "daemon.lock";
  auto fd = TRY(util::open_fd(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  TRY(refuse_symlink(fd.get()));
  TRY(make_private(fd.get()));
  // Whatever keeps us from the lock, another daemon is the likely cause.
  if (!host::lock(fd.get(), /*no_wait=*/true)) return fail(DaemonError::already_running().to_error());
  return DaemonLock(std::move(fd));
}

DaemonLock::~DaemonLock() {
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

namespace paths {

Result<void> write_private(const fs::path& path, std::string_view bytes) {
  // A full disk or a read-only folder says which file it stopped.
  return with_context(util::replace_unseen(path, bytes, 0600), "could not write " + util::path_text(path));
}

std::string new_token() { return hex_without_hyphens(util::Uuid::new_v4()) + hex_without_hyphens(util::Uuid::new_v4()); }

bool token_matches(std::string_view presented, std::string_view token) {
  return util::same_secret_text(presented, token);
}

}  // namespace paths
}  // namespace corvandel::daemon
