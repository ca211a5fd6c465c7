/*
 * Walks a folder tree depth-first and calls a visitor for each regular file it finds, down to the
 * depth the options set. folder() opens and closes one level and entries() reads it, calling
 * folder() again for subfolders; both extend and cut back one shared path buffer. A failing visit
 * ends the whole walk, while an unreadable folder does so unless the options skip it.
 */
#include "core/base/util/walk.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <string>

#include "core/base/util/text.h"

namespace corvandel::util {

namespace {

Result<UniqueFd> open_subfolder(int dir_fd, const char* name) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  return UniqueFd(fd);
}

// One walk. `path_` holds the path of the folder or file at hand; each
// folder puts it back as it found it.
class TreeWalk {
 public:
  TreeWalk(const std::filesystem::path& root, const WalkOptions& options, const WalkVisit& visit)
      : path_(root.native()), options_(options), visit_(visit) {}

  Result<void> run() { return folder(open_fd(path_.c_str(), O_RDONLY | O_DIRECTORY), 0); }

 private:
  // The folder at `path_`, opened, whose entries are at `level`.
  Result<void> folder(Result<UniqueFd> opened, unsigned level) {
    if (!opened) return unreadable(std::move(opened).error(), path_);
    DIR* stream = ::fdopendir(opened->get());
    if (stream == nullptr) return unreadable(Error::last_os(), path_);
    // closedir() closes the descriptor, so leaving it in the UniqueFd too would close it twice.
    opened->release();  // the stream owns it now
    const size_t folder_length = path_.size();
    if (path_.empty() || path_.back() != '/') path_.push_back('/');
    // Held rather than returned at once, so that the path is restored and the stream closed after
    // a failure too.
    Result<void> result = entries(stream, level, folder_length);
    path_.resize(folder_length);
    ::closedir(stream);
    return result;
  }

  Result<void> entries(DIR* stream, unsigned level, size_t folder_length) {
    const int dir_fd = ::dirfd(stream);
    const size_t base = path_.size();
    while (true) {
      // readdir returns null both at the end and on failure; only errno tells them apart, so it
      // must be cleared before the call.
      errno = 0;
      struct dirent* entry = ::readdir(stream);
      if (entry == nullptr) {
        if (errno == 0) return {};
        return unreadable(Error::last_os(), std::string_view(path_).substr(0, folder_length));
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      path_.resize(base);
      path_.append(name);
      unsigned char type = entry->d_type;
      struct stat st;
      const struct stat* taken = nullptr;
      // Some file systems do not report the type. An entry whose stat fails, such as one just
      // deleted, is passed over.
      if (type == DT_UNKNOWN) {
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        taken = &st;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        // Depth 0 visits only the root's own files; depth 1 adds those of its direct subfolders.
        if (level < options_.depth) TRY(folder(open_subfolder(dir_fd, entry->d_name), level + 1));
      } else if (type == DT_REG) {
        // The name and the stat point into storage that the next entry reuses, so a visitor must
        // not keep them past its return.
        TRY(visit_(WalkedFile{dir_fd, entry->d_name, path_, taken}));
      }
    }
  }

  Result<void> unreadable(Error error, std::string_view folder) const {
    if (options_.unreadable == UnreadableFolder::Skip) return {};
    return fail(std::move(error).context("IO error for operation on " + lossy_utf8(folder)));
  }

  std::string path_;
  const WalkOptions& options_;
  const WalkVisit& visit_;
};

}  // namespace

Result<void> walk_files(const std::filesystem::path& root, const WalkOptions& options, const WalkVisit& visit) {
  TreeWalk walk(root, options, visit);
  return walk.run();
}

UniqueFd open_walked_file(const WalkedFile& file) {
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place, and O_NOFOLLOW
  // refuses a symbolic link there.
  return UniqueFd(::openat(file.dir_fd, file.name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

std::chrono::system_clock::time_point modified_time(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace corvandel::util
