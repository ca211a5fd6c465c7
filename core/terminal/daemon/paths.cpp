#include "core/terminal/daemon/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "core/base/host/host.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/terminal/daemon/frames.h"

namespace corvandel::daemon {
namespace fs = std::filesystem;

namespace {

// sockaddr_un holds 108 bytes on Linux but 104 on macOS; keeping to the
// smaller limit keeps the home folder usable on both.
constexpr std::size_t kMaxSocketPath = 103;

Error symlink_refused() { return Error::io(IoKind::InvalidInput, "refusing to use a symlink"); }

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

Result<std::string> read_file_nofollow(const fs::path& path) {
  auto fd = TRY(util::open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW));
  return util::read_all(fd.get());
}

Result<std::string> read_token_text(const fs::path& path) {
  std::string text = TRY(read_file_nofollow(path));
  if (!util::is_valid_utf8(text)) return fail(Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  return std::string(util::trim_unicode(text));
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

DaemonPaths DaemonPaths::from_env() { return in_dir(util::corvandel_home() / "daemon"); }

DaemonPaths DaemonPaths::in_dir(const fs::path& dir) {
  return DaemonPaths{dir, dir / "daemon.sock", dir / "daemon.token", dir / "daemon.pid", dir / "daemon.log"};
}

Result<void> DaemonPaths::prepare() const {
  if (socket.native().size() > kMaxSocketPath) {
    return fail("daemon socket path is too long for a Unix socket: " + socket.native());
  }
  // Refused like every file inside it: a planted link would carry the
  // socket, the token and the records elsewhere.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return fail(symlink_refused().context("could not use " + dir.native()));
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::os(ec.value()).context("could not create " + dir.native()));
  // A link swapped in since the look above is not followed either.
  auto folder = util::open_fd(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!folder) return fail(std::move(folder).error().context("could not use " + dir.native()));
  if (::fchmod(folder->get(), 0700) != 0) return fail(Error::last_os());
  return {};
}

void DaemonPaths::cleanup() const {
  for (const fs::path* file : {&socket, &token, &pid}) ::unlink(file->c_str());
}

Result<std::string> DaemonPaths::read_token() const {
  return with_context(read_token_text(token), "could not read " + token.native());
}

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
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::last_os());
  auto fd = TRY(util::open_fd(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  TRY(refuse_symlink(fd.get()));
  TRY(make_private(fd.get()));
  TRY(util::write_all(fd.get(), bytes.data(), bytes.size()));
  if (::fsync(fd.get()) != 0) return fail(Error::last_os());
  if (::close(fd.release()) != 0) return fail(Error::last_os());
  return {};
}

std::string new_token() { return hex_without_hyphens(util::Uuid::new_v4()) + hex_without_hyphens(util::Uuid::new_v4()); }

bool token_matches(std::string_view presented, std::string_view token) {
  if (presented.size() != token.size()) return false;
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

}  // namespace paths
}  // namespace corvandel::daemon
