#include "core/terminal/daemon/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/terminal/daemon/daemon_files.h"

namespace corvandel::daemon {
namespace fs = std::filesystem;

namespace {

// sockaddr_un holds 108 bytes on Linux but 104 on macOS; keeping to the
// smaller limit keeps the home folder usable on both.
constexpr std::size_t kMaxSocketPath = 103;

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

Result<std::string> DaemonPaths::read_token() const { return util::read_token_file(token); }

}  // namespace corvandel::daemon
