/*
 * Finds files with one exact name below a store root and passes each, already opened, to a
 * callback; the read helpers then work on such descriptors. walk_named_files checks the root and
 * starts NamedWalk, which recurses folder by folder and stops at the first error, including one
 * returned by the callback. The walk owns the descriptors and closes them itself.
 */
#include "core/adapters/store_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/util/fd.h"
#include "core/util/paths.h"

namespace corvandel::adapters::store_walk {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

Error walk_error(Error error, const fs::path& path) {
  return std::move(error).context("IO error for operation on " + util::path_text(path));
}

ssize_t read_some(int fd, char* buffer, size_t size) {
  while (true) {
    ssize_t n = ::read(fd, buffer, size);
    // A read interrupted by a signal is repeated; other errors go back to the caller with errno
    // intact.
    if (n >= 0 || errno != EINTR) return n;
  }
}

unsigned char type_at(int dir_fd, const char* name) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

class NamedWalk {
 public:
  NamedWalk(std::string_view name, const std::function<Result<void>(const FoundFile&)>& visit)
      : name_(name), visit_(visit) {}

  // The root may be a link to the store; folders below it are opened
  // with O_NOFOLLOW, so one swapped for a link since it was listed fails.
  Result<void> walk(const fs::path& dir, unsigned level, unsigned depth, int flags) {
    auto fd = util::open_fd(dir.c_str(), flags);
    if (!fd) return fail(walk_error(std::move(fd).error(), dir));
    DIR* stream = ::fdopendir(fd->get());
    if (stream == nullptr) return fail(walk_error(Error::last_os(), dir));
    fd->release();  // the stream owns it now
    // Kept until the stream is closed, so an early return inside entries does not leak it.
    Result<void> result = entries(stream, dir, level, depth);
    ::closedir(stream);
    return result;
  }

 private:
  Result<void> entries(DIR* stream, const fs::path& dir, unsigned level, unsigned depth) {
    int dir_fd = ::dirfd(stream);
    while (true) {
      // Cleared so that a null from readdir with errno still 0 means the end of the folder.
      errno = 0;
      struct dirent* entry = ::readdir(stream);
      if (entry == nullptr) {
        if (errno != 0) return fail(walk_error(Error::last_os(), dir));
        return {};
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) type = type_at(dir_fd, entry->d_name);
      if (type == DT_DIR) {
        // Level 1 is the root, so with depth 2 its direct subfolders are read but nothing below
        // them.
        if (level < depth) TRY(walk(dir / name, level + 1, depth, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
      } else if (type == DT_REG && name == name_) {
        fs::path path = dir / name;
        // O_NOFOLLOW and O_NONBLOCK: an entry swapped for a link or a pipe
        // since it was listed is neither followed nor waited on.
        util::UniqueFd file(::openat(dir_fd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        // The callback runs even when openat failed, so it has to check the descriptor. The
        // descriptor is closed after this call and must not be kept.
        TRY(visit_(FoundFile{path, file.get()}));
      }
    }
  }

  std::string_view name_;
  // Held by reference, like the name's view, so both must outlive the walk.
  const std::function<Result<void>(const FoundFile&)>& visit_;
};

}  // namespace

Result<void> walk_named_files(const fs::path& root, unsigned depth, std::string_view name,
                              const std::function<Result<void>(const FoundFile&)>& visit) {
  struct stat st;
  // A root that is absent or not a folder succeeds without a single visit.
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  NamedWalk walk(name, visit);
  return walk.walk(root, 1, depth, O_RDONLY | O_DIRECTORY);
}

Result<std::string> read_up_to(int fd, size_t limit) {
  std::string bytes;
  char buffer[64 * 1024];
  while (bytes.size() < limit) {
    // Asks for no more than is left: with a limit of 100000, a full first read of 65536 bytes
    // leaves at most 34464 for the next. A result exactly as long as the limit may therefore be
    // cut short.
    ssize_t n = read_some(fd, buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (n < 0) return fail(Error::last_os());
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

Result<std::string> read_whole(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging when the path is a pipe without a writer.
  auto fd = TRY(util::open_fd(path.c_str(), O_RDONLY | O_NONBLOCK));
  return read_up_to(fd.get(), std::numeric_limits<size_t>::max());
}

Result<Clock::time_point> fd_mtime(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::last_os());
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace corvandel::adapters::store_walk
