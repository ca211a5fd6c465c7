/*
 * Opens, creates and replaces files below a root folder by relative path, without following links
 * on the way and without entering the program's own storage. A path is first split into plain
 * names, then compared with the fences computed when the root was opened, and only then resolved
 * from the root's descriptor, by openat2 or, where the kernel lacks it, folder by folder. Writes
 * go to a temporary in the target's folder, which is then renamed or linked into place.
 */
#include "core/base/util/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/base/util/paths.h"
#include "core/base/util/product.h"
#include "core/base/util/uuid.h"

namespace corvandel::util {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> beneath_walk_only{false};
// Set once the kernel answers ENOSYS, so that later opens go straight to the walk. Threads racing
// here at worst each try openat2 once more.
std::atomic<bool> openat2_missing{false};

Result<UniqueFd> open_by_openat2(int root, const std::string& relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 refuses a nonzero mode when the flags create nothing, where openat would ignore it.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    // EAGAIN is retried like EINTR: the kernel gives it when a rename or mount elsewhere raced
    // with the resolution and it could not tell whether the path stayed beneath the root.
    fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0) return fail(Error::last_os());
  return UniqueFd(static_cast<int>(fd));
}

Result<UniqueFd> open_nofollow_at(int folder, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(folder, name, flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  return UniqueFd(fd);
}

// Each folder on the way is opened from the one before, never through a link.
Result<UniqueFd> open_by_walk(int root, const std::vector<std::string>& names, int flags, mode_t mode) {
  if (names.empty()) return open_nofollow_at(root, ".", flags, mode);
  UniqueFd folder;
  // `at` only borrows a descriptor, first the caller's root and then the one `folder` owns, so it
  // must be set again after each step.
  int at = root;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    // O_PATH opens a link itself, which tells it apart from a file.
    folder = TRY(open_nofollow_at(at, names[i].c_str(), O_PATH, 0));
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return fail(Error::last_os());
    if (!S_ISDIR(st.st_mode)) return fail(Error::os(S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR));
    at = folder.get();
  }
  return open_nofollow_at(at, names.back().c_str(), flags, mode);
}

std::string joined_names(const std::vector<std::string>& names, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) path += '/';
    path += names[i];
  }
  return path;
}

Result<UniqueFd> open_names_beneath(int root, const std::vector<std::string>& names, int flags, mode_t mode) {
  if (!beneath_walk_only.load() && !openat2_missing.load()) {
    auto opened = open_by_openat2(root, names.empty() ? std::string(".") : joined_names(names, names.size()), flags, mode);
    const IoError* io = opened ? nullptr : opened.error().io_error();
    // Only a missing system call leads to the walk. Any other failure, such as a link on the way,
    // is the answer itself.
    if (io == nullptr || io->os_code != ENOSYS) return opened;
    openat2_missing.store(true);
  }
  return open_by_walk(root, names, flags, mode);
}

// Gives the unnamed file the name `name` in `folder`.
bool link_unnamed_at(int fd, int folder, const std::string& name) {
  // Linking through /proc needs no privilege, unlike linkat with AT_EMPTY_PATH. AT_SYMLINK_FOLLOW
  // makes it link the file rather than the /proc entry.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

Result<void> fill_temporary_at(int fd, std::string_view bytes, const FileWrite& how) {
  TRY(write_all(fd, bytes.data(), bytes.size()));
  // The umask may have cut the mode given at creation; fchmod is not subject to it.
  if (how.exact_mode && ::fchmod(fd, how.mode) != 0) return fail(Error::last_os());
  if (::fsync(fd) != 0) return fail(Error::last_os());
  return {};
}

// Removes the temporary's name on every way out of write_file_at. After a rename the name is
// already gone and the unlink finds nothing; after a link it drops the second name. The folder's
// descriptor is borrowed and must outlive this object.
class TemporaryAt {
 public:
  TemporaryAt(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  ~TemporaryAt() {
    if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);  // best effort: the write failed or took its name
  }
  TemporaryAt(const TemporaryAt&) = delete;
  TemporaryAt& operator=(const TemporaryAt&) = delete;

 private:
  int folder_;
  std::string name_;
};

// The complete temporary under `temporary`: written without a name first
// where the file system allows it, so that nothing half-written is ever seen.
Result<void> write_temporary_at(int folder, const std::string& temporary, std::string_view bytes,
                             const FileWrite& how) {
  // A failed write here needs no cleanup, since a file without a name vanishes with its
  // descriptor. If the unnamed file cannot be opened or linked, the named way below starts over.
  if (auto unnamed = open_nofollow_at(folder, ".", O_TMPFILE | O_WRONLY, how.mode)) {
    TRY(fill_temporary_at(unnamed->get(), bytes, how));
    if (link_unnamed_at(unnamed->get(), folder, temporary)) return {};
  }
  // O_EXCL makes sure the file is new, so the unlink after a failed write removes nobody else's.
  UniqueFd named = TRY(open_nofollow_at(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, how.mode));
  if (auto filled = fill_temporary_at(named.get(), bytes, how); !filled) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return filled;
  }
  return {};
}

}  // namespace

std::vector<fs::path> own_folders() {
  return {canonical_path(corvandel_home()), canonical_path(app_data_dir()),
          canonical_path(xdg_dir("XDG_STATE_HOME", ".local/state") / kAppIdentifier)};
}

Result<void> refuse_own_folder(const fs::path& folder) {
  for (const fs::path& own : own_folders()) {
    if (starts_with_components(folder, own)) return fail(std::string(kOwnStorage));
  }
  return {};
}

// "a//b/./c" gives a, b, c, and an empty text or "." gives no names, meaning the root itself. ".."
// is refused even where it would stay inside, as in "a/..", so the later steps can take names as
// they are.
Result<std::vector<std::string>> relative_names(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos || relative.starts_with('/')) return fail(Error::os(EINVAL));
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string_view name = relative.substr(start, slash - start);
    if (name == "..") return fail(Error::os(EINVAL));
    if (!name.empty() && name != ".") names.emplace_back(name);
    start = slash + 1;
  }
  return names;
}

Result<Beneath> Beneath::open(const fs::path& folder) {
  // The fences compare canonical paths, so the root has to be canonical too.
  const fs::path path = TRY(util::canonical(folder));
  UniqueFd fd = TRY(open_fd(path.c_str(), O_RDONLY | O_DIRECTORY));
  std::vector<fs::path> fenced;
  for (const fs::path& own : own_folders()) {
    // With the root /srv/p and an own folder /srv/p/state/app, the fence is "state/app". A root
    // that is itself an own folder gets no fence for it.
    if (own != path && starts_with_components(own, path)) fenced.push_back(own.lexically_relative(path));
  }
  return Beneath(path, std::move(fd), std::move(fenced));
}

Result<void> Beneath::refuse_fenced(const std::vector<std::string>& names) const {
  fs::path relative;
  for (const std::string& name : names) relative /= name;
  for (const fs::path& fence : fenced_) {
    if (starts_with_components(relative, fence)) return fail(std::string(kOwnStorage));
  }
  return {};
}

Result<UniqueFd> Beneath::open(std::string_view relative, int flags, mode_t mode) const {
  const std::vector<std::string> names = TRY(relative_names(relative));
  TRY(refuse_fenced(names));
  return open_names_beneath(fd_.get(), names, flags, mode);
}

// Resolves everything but the last name, which is returned unopened: it may be missing or a link.
// The root has no name beneath itself, hence EINVAL for it.
Result<EntryAt> Beneath::open_parent(std::string_view relative) const {
  std::vector<std::string> names = TRY(relative_names(relative));
  if (names.empty()) return fail(Error::os(EINVAL));
  TRY(refuse_fenced(names));
  std::string name = std::move(names.back());
  names.pop_back();
  UniqueFd folder = TRY(open_names_beneath(fd_.get(), names, O_RDONLY | O_DIRECTORY, 0));
  return EntryAt{std::move(folder), std::move(name)};
}

Result<UniqueFd> Beneath::make_folders(std::string_view relative, mode_t mode) const {
  const std::vector<std::string> names = TRY(relative_names(relative));
  TRY(refuse_fenced(names));
  // A fresh descriptor of the root, because the loop replaces it and the caller ends up owning the
  // result.
  UniqueFd folder = TRY(open_names_beneath(fd_.get(), {}, O_RDONLY | O_DIRECTORY, 0));
  for (const std::string& name : names) {
    // An existing entry is accepted here whatever it is; the open that follows fails unless it is
    // a real folder. Folders already made stay when a later one fails.
    if (::mkdirat(folder.get(), name.c_str(), mode) != 0 && errno != EEXIST) return fail(Error::last_os());
    folder = TRY(open_nofollow_at(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY, 0));
  }
  return folder;
}

// `name` is used as given, without relative_names, so it must be a single plain name.
Result<void> write_file_at(int folder, std::string_view name, std::string_view bytes, const FileWrite& how) {
  const std::string target(name);
  const std::string temporary = std::string(how.temp_prefix) + new_uuid_v4() + std::string(how.temp_suffix);
  TRY(write_temporary_at(folder, temporary, bytes, how));
  // Guards only after the write succeeded, as write_temporary_at cleans up its own failures.
  TemporaryAt written(folder, temporary);
  // Runs when the new file is complete but not yet visible as the target; a failure leaves the
  // target untouched.
  if (how.before_install) TRY(how.before_install());
  // A link fails with EEXIST when the target exists, while a rename replaces it in one step.
  const int installed = how.only_new ? ::linkat(folder, temporary.c_str(), folder, target.c_str(), 0)
                                     : ::renameat(folder, temporary.c_str(), folder, target.c_str());
  if (installed != 0) return fail(Error::last_os());
  return {};
}

Result<UniqueFd> make_state_folder(const Beneath& project, mode_t mode) {
  UniqueFd folder = TRY(project.make_folders(kProjectStateFolder, mode));
  ignore_state_folder(folder.get());
  return folder;
}

void ignore_state_folder(int folder) {
  constexpr const char* kName = ".gitignore";
  // The project's settings kept here (its configuration, its quality gate,
  // its services) stay shareable: worktrees and teammates get them through
  // git.
  constexpr std::string_view kRules =
      "# Corvandel's own files stay out of the project's changes; the project's settings do not.\n"
      "*\n"
      "!config.toml\n"
      "!gate.json\n"
      "!services.json\n";
  struct stat st;
  // Not following links makes a dangling one count as present. Any error but ENOENT also leaves
  // the folder alone.
  if (::fstatat(folder, kName, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
  // Only new: one another process put there first stays.
  (void)write_file_at(folder, kName, kRules, {.temp_prefix = ".gitignore.", .temp_suffix = ".tmp", .only_new = true});
}

namespace beneath_internal {
// Applies to the whole process and makes the walk run even where openat2 works.
void set_walk_only(bool walk_only_now) { beneath_walk_only.store(walk_only_now); }
}  // namespace beneath_internal

}  // namespace corvandel::util
