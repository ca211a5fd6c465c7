/*
 * Collects the sessions of one workspace from a store of .jsonl files. walk_jsonl_sessions
 * descends from the root to a bounded depth, passes each opened file to the caller's reader, and
 * keeps those whose recorded folder WorkspaceMatcher finds equal to the workspace. Paths and
 * sessions gather in the caller's SessionInventory, which keeps what was added before a failure.
 * newest_of then picks the latest from a list of sessions.
 */
#include "core/adapters/inventory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/adapters/reader.h"
#include "core/util/fd.h"
#include "core/util/paths.h"
#include "core/util/text.h"

namespace corvandel::adapters {

namespace inventory {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr std::string_view kInventoryFailed = "could not inventory provider sessions";
constexpr std::string_view kSessionExtension = ".jsonl";

Error walk_error(Error error, const fs::path& path) {
  return std::move(error).context("IO error for operation on " + util::path_text(path));
}

Clock::time_point mtime_of(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// A name with the extension "jsonl" (".jsonl" alone is a hidden file
// without one).
bool is_session_name(std::string_view name) {
  return name.size() > kSessionExtension.size() && name.ends_with(kSessionExtension);
}

// One listing over a store. Files are opened relative to their folder, so
// the kernel does not walk the whole path again for every file.
class JsonlWalk {
 public:
  JsonlWalk(const fs::path& workspace, FileSessionReader read, SessionInventory& into)
      : workspace_(workspace), matcher_(workspace), read_(read), into_(into) {}

  // Entries of `dir` are at `level`; folders are entered while their
  // entries stay within `depth`.
  Result<void> walk(const fs::path& dir, unsigned level, unsigned depth) {
    auto fd = util::open_fd(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (!fd) return fail(walk_error(std::move(fd).error(), dir));
    DIR* stream = ::fdopendir(fd->get());
    if (stream == nullptr) return fail(walk_error(Error::last_os(), dir));
    // Released only after fdopendir succeeded: before that the descriptor is still closed by its
    // owner on the error return, and afterwards closedir closes it.
    fd->release();  // the stream owns it now
    // The result is held rather than returned at once, so that the stream is closed on failure
    // too. During recursion the parent streams stay open, one descriptor per level.
    Result<void> result = walk_stream(stream, dir, level, depth);
    ::closedir(stream);
    return result;
  }

  // A store root that is itself a file.
  Result<void> visit_root_file(const fs::path& file) {
    if (!is_session_name(util::path_text(file.filename()))) return {};
    return visit_file(AT_FDCWD, file.c_str(), file);
  }

 private:
  Result<void> walk_stream(DIR* stream, const fs::path& dir, unsigned level, unsigned depth) {
    int dir_fd = ::dirfd(stream);
    while (true) {
      // readdir returns null both at the end and on error; only an errno cleared beforehand tells
      // them apart.
      errno = 0;
      struct dirent* entry = ::readdir(stream);
      if (entry == nullptr) {
        if (errno != 0) return fail(walk_error(Error::last_os(), dir));
        return {};
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      // Some filesystems do not report the entry type, so it is looked up separately.
      if (type == DT_UNKNOWN) type = type_at(dir_fd, entry->d_name);
      if (type == DT_DIR) {
        // The root's entries are at level 1: depth 1 reads the root alone, depth 2 also its direct
        // subfolders. An error in a subfolder ends the whole walk.
        if (level < depth) TRY(walk(dir / name, level + 1, depth));
      } else if (type == DT_REG && is_session_name(name)) {
        TRY(visit_file(dir_fd, entry->d_name, dir / name));
      }
    }
  }

  Result<void> visit_file(int dir_fd, const char* name, const fs::path& file) {
    // Recorded before the file is opened or judged, so seen_paths also holds files that are
    // unreadable or belong to another workspace.
    into_.seen_paths.insert(file);
    // O_NOFOLLOW and O_NONBLOCK: an entry swapped for a link or a pipe
    // since it was listed is neither followed nor waited on.
    util::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    // A file that cannot be opened is skipped, while a failed fstat below ends the walk.
    if (!fd) return {};
    std::optional<FileSession> found = read_(fd.get(), file);
    if (!found || !matcher_.matches(found->folder)) return {};
    struct stat st;
    // Asked of the open descriptor, so the time belongs to the file just read even if its name now
    // points elsewhere.
    if (::fstat(fd.get(), &st) != 0) return fail(walk_error(Error::last_os(), file));
    into_.sessions.push_back(model::SessionRef{std::move(found->id), workspace_, mtime_of(st), std::nullopt, file});
    return {};
  }

  // Links are not followed and come back as DT_UNKNOWN, as does a failed lookup, so the walk
  // passes over both.
  static unsigned char type_at(int dir_fd, const char* name) {
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISREG(st.st_mode)) return DT_REG;
    return DT_UNKNOWN;
  }

  const fs::path& workspace_;
  WorkspaceMatcher matcher_;
  FileSessionReader read_;
  SessionInventory& into_;
};

}  // namespace

WorkspaceMatcher::WorkspaceMatcher(const fs::path& workspace) : canonical_(util::canonical_path(workspace)) {}

// Answers are cached by the raw text, so a folder shared by many sessions is canonicalized once.
// Two paths are equal when each starts with the other's components: /a/b starts with /a, but /a
// does not start with /a/b, so those differ.
bool WorkspaceMatcher::matches(const std::string& folder_text) {
  auto known = known_.find(folder_text);
  if (known != known_.end()) return known->second;
  fs::path folder = util::canonical_path(fs::path(folder_text));
  bool same = util::starts_with_components(folder, canonical_) && util::starts_with_components(canonical_, folder);
  known_.emplace(folder_text, same);
  return same;
}

Result<void> walk_jsonl_sessions(const fs::path& root, unsigned depth, const fs::path& workspace,
                                 FileSessionReader read, SessionInventory& into) {
  struct stat st;
  // A store that is not there has no sessions.
  if (::stat(root.c_str(), &st) != 0) return {};
  JsonlWalk walk(workspace, read, into);
  // stat followed links, so a root linked to a folder is walked. A root that is neither folder nor
  // regular file counts as an empty store.
  Result<void> walked = S_ISDIR(st.st_mode)   ? walk.walk(root, 1, depth)
                        : S_ISREG(st.st_mode) ? walk.visit_root_file(root)
                                              : Result<void>();
  if (!walked) return fail(std::move(walked).error().context(std::string(kInventoryFailed)));
  return {};
}

// Only the last extension is dropped: a.b.jsonl gives a.b.
std::string file_stem_id(const fs::path& file) { return util::path_text(file.stem()); }

}  // namespace inventory

std::optional<model::SessionRef> newest_of(const std::vector<model::SessionRef>& sessions) {
  const model::SessionRef* newest = nullptr;
  for (const auto& session : sessions) {
    // With equal times the later element wins because of >=.
    if (newest == nullptr || session.updated_at >= newest->updated_at) newest = &session;
  }
  if (newest == nullptr) return std::nullopt;
  return *newest;
}

}  // namespace corvandel::adapters
