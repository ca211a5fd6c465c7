#include "tests/support/full_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/base/util/fd.h"

namespace corvandel::testing {

namespace {

// The child's exit code when the namespace or the mount is refused.
constexpr int kNoNamespace = 77;

bool write_proc(const char* file, std::string_view text) {
  util::UniqueFd fd(::open(file, O_WRONLY | O_CLOEXEC));
  return fd && util::write_all(fd.get(), text.data(), text.size()).has_value();
}

// This process alone, as root of a user namespace of its own mapped to
// the user it was, with mounts no other process sees.
bool enter_own_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  return write_proc("/proc/self/setgroups", "deny") &&
         write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

std::optional<std::string> on_own_file_system(const std::filesystem::path& folder,
                                              const std::function<std::string()>& body) {
  auto pipe = util::make_pipe();
  if (!pipe) return std::string("no pipe: " + pipe.error().full_message());
  const pid_t child = ::fork();
  if (child < 0) return std::string("no child process");
  if (child == 0) {
    pipe->read.reset();
    if (!enter_own_namespace() || ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
      ::_exit(kNoNamespace);
    }
    const std::string said = body();
    const bool told = util::write_all(pipe->write.get(), said.data(), said.size()).has_value();
    ::_exit(told ? 0 : 1);
  }
  pipe->write.reset();
  auto said = util::read_all(pipe->read.get());
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string("the child process failed");
  return said ? *said : std::string("the child's answer was lost");
}

void fill_up(const std::filesystem::path& folder) {
  util::UniqueFd fill(::open((folder / "fill").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fill) return;
  const std::string block(4096, '\0');
  for (std::size_t size : {block.size(), std::size_t{1}}) {
    while (::write(fill.get(), block.data(), size) > 0) {
    }
  }
}

}  // namespace corvandel::testing
