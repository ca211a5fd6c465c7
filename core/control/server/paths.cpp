/*
 * Derives the socket and token paths from one folder, readies that folder before a server writes
 * there, and later reads the token or removes both files.
 */
#include "core/control/server/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"

namespace corvandel::control::paths {
namespace fs = std::filesystem;

namespace {

// Counted without the terminating zero, which takes the last of macOS's 104 bytes.
constexpr std::size_t kMaxSocketPath = 103;

}  // namespace

ControlPaths ControlPaths::from_env() { return in_dir(util::corvandel_home()); }

ControlPaths ControlPaths::in_dir(const fs::path& dir) {
  return ControlPaths{dir, dir / "control.sock", dir / "control.token"};
}

// Counts bytes, not characters: "/control.sock" adds 13, so a 90-byte home just passes and a
// 91-byte one fails.
Result<void> ControlPaths::check_socket_length() const {
  if (socket.native().size() > kMaxSocketPath) {
    return fail("control socket path is too long for a Unix socket: " + socket.native());
  }
  return {};
}

// The length is checked first, so a refused home leaves no new folder behind.
Result<void> ControlPaths::prepare() const {
  TRY(check_socket_length());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::os(ec.value()).context("could not create " + dir.native()));
  // Also tightens a folder that existed already, which create_directories accepts without changing
  // its mode.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(Error::last_os().context("could not protect " + dir.native()));
  return {};
}

Result<std::string> ControlPaths::read_token() const { return util::read_token_file(token); }

// The folder itself stays.
void ControlPaths::cleanup() const {
  ::unlink(socket.c_str());
  ::unlink(token.c_str());
}

}  // namespace corvandel::control::paths
