#include "tests/support/full_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/base/util/fd.h"

namespace corvandel::testing {
namespace {

// The child's exit code when the namespace or the mount is refused.
constexpr int kNoNamespace = 3;

bool write_proc(const char* path, const std::string& text) {
  auto file = util::open_fd(path, O_WRONLY | O_CLOEXEC);
  return file && util::write_all(file->get(), text.data(), text.size());
}

// In the child: this process alone, as root of a user namespace of its
// own mapped to the user it was, with mounts no other process sees, and
// the tmpfs over the folder.
bool enter_own_file_system(const std::filesystem::path& folder, uid_t uid, gid_t gid) {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
}

}  // namespace

std::optional<std::string> on_own_file_system(const std::filesystem::path& folder,
                                              const std::function<std::string()>& body) {
  std::array<int, 2> pipe{};
  if (::pipe2(pipe.data(), O_CLOEXEC) != 0) return "could not make a pipe";
  util::UniqueFd reading(pipe[0]);
  util::UniqueFd writing(pipe[1]);
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t child = ::fork();
  if (child < 0) return "could not start a process";
  if (child == 0) {
    reading.reset();
    if (!enter_own_file_system(folder, uid, gid)) ::_exit(kNoNamespace);
    const std::string said = body();
    ::_exit(util::write_all(writing.get(), said.data(), said.size()) ? 0 : 1);
  }
  writing.reset();
  auto said = util::read_all(reading.get());
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return std::nullopt;
  if (!said || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child ended with status " + std::to_string(status);
  }
  return *said;
}

std::optional<std::string> on_a_full_disk(const std::filesystem::path& folder,
                                          const std::function<std::string()>& body) {
  return on_own_file_system(folder, [&] { return fill_up(folder) ? body() : "could not fill " + folder.string(); });
}

bool fill_up(const std::filesystem::path& folder) {
  auto fill = util::open_fd((folder / "fill").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (!fill) return false;
  // Whole pages first, then the bytes a page left half used still holds.
  const std::array<char, 4096> block{};
  for (std::size_t size : {block.size(), std::size_t{1}}) {
    while (::write(fill->get(), block.data(), size) > 0) {
    }
    if (errno != ENOSPC) return false;
  }
  return true;
}

}  // namespace corvandel::testing
