#include "core/control/server/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"

namespace corvandel::control::paths {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSocketPath = 103;

Result<std::string> read_text(const fs::path& path) {
  auto fd = TRY(util::open_fd(path.c_str(), O_RDONLY));
  std::string text = TRY(util::read_all(fd.get()));
  if (!util::is_valid_utf8(text)) return fail(Error::io(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  return std::string(util::trim_unicode(text));
}

}  // namespace

ControlPaths ControlPaths::from_env() { return in_dir(util::corvandel_home()); }

ControlPaths ControlPaths::in_dir(const fs::path& dir) {
  return ControlPaths{dir, dir / "control.sock", dir / "control.token"};
}

Result<void> ControlPaths::prepare() const {
  if (socket.native().size() > kMaxSocketPath) {
    return fail("control socket path is too long for a Unix socket: " + socket.native());
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::os(ec.value()).context("could not create " + dir.native()));
  if (::chmod(dir.c_str(), 0700) != 0) return fail(Error::last_os().context("could not protect " + dir.native()));
  return {};
}

Result<std::string> ControlPaths::read_token() const {
  return with_context(read_text(token), "could not read " + token.native());
}

void ControlPaths::cleanup() const {
  ::unlink(socket.c_str());
  ::unlink(token.c_str());
}

}  // namespace corvandel::control::paths
