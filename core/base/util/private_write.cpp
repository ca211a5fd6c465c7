/*
 * Puts small files in place so that a reader meets the old content or the new, never a part of
 * either. The replacing functions share one path: clear out stale temporaries, pick a fresh UUID
 * name beside the target, write the bytes there, and rename over the target. They differ in how
 * they treat links and missing folders, in whether they flush to disk, and in the error text. No
 * state is kept in memory; what ties the steps together is the name pattern of prefix, UUID and
 * ".tmp", which the cleanup must recognise exactly as the writers build it.
 */
#include "core/base/util/private_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "core/base/util/beneath.h"
#include "core/base/util/fd.h"
#include "core/base/util/internal.h"
#include "core/base/util/paths.h"
#include "core/base/util/uuid.h"

namespace corvandel::util {

namespace {

// O_EXCL makes an existing name fail, a dangling link included. A failure after the open leaves
// the partial file in place, which is why create_private_once unlinks on error.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes, int extra_flags,
                            bool chmod_after) {
  UniqueFd fd = TRY(open_fd(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | extra_flags, 0600));
  TRY(write_all(fd.get(), bytes.data(), bytes.size()));
  // The umask can only take bits away from the 0600 given to open: under umask 0277 the file would
  // start as 0400. The chmod puts the exact mode back.
  if (chmod_after && ::chmod(path.c_str(), 0600) != 0) return fail(Error::last_os());
  return {};
}

Result<std::filesystem::path> parent_of(const std::filesystem::path& target) {
  std::filesystem::path parent = target.parent_path();
  // The root needs its own test, because parent_path of "/" is "/" again and not empty.
  if (target.empty() || target == target.root_path()) return fail("path has no parent");
  if (parent.empty()) parent = ".";  // a bare file name lives in the current folder
  return parent;
}

Result<void> create_parent(const std::filesystem::path& parent) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  // An already existing folder sets no error, so `ec` alone decides here.
  if (ec) return fail(Error::os(ec.value()).context("create " + path_text(parent)));
  return {};
}

Result<void> chmod_private(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) return fail(Error::last_os());
  return {};
}

// `failure` goes before the target's path in the message of a failed rename.
Result<void> install(const std::filesystem::path& temporary, const std::filesystem::path& target,
                     std::string_view failure = "could not install ") {
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // The error is taken before the unlink, which may overwrite errno.
    Error error = Error::last_os();
    ::unlink(temporary.c_str());
    return fail(std::move(error).context(std::string(failure) + path_text(target)));
  }
  return {};
}

// The operating system's own error when the rename fails.
Result<void> rename_or_remove(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    Error error = Error::last_os();
    ::unlink(temporary.c_str());
    return fail(std::move(error));
  }
  return {};
}

// A temporary is stale once it is this old: a write takes well under it.
constexpr auto kStaleAfter = std::chrono::minutes(1);

// Accepts the 8-4-4-4-12 layout: 36 characters with dashes at 8, 13, 18 and 23, and hex digits of
// either case elsewhere. The version digit is not looked at.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold.
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Gives the unnamed file the name `temporary`.
bool name_unnamed(int fd, const std::filesystem::path& temporary) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // The /proc entry is a link to the open file, so AT_SYMLINK_FOLLOW is what makes linkat name the
  // file and not that entry. An existing `temporary` is not replaced: the call fails and the
  // answer is false.
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// The mode is set before the flush, so that fsync covers it along with the bytes. Without
// `exact_mode` the file keeps the mode from its creation, as cut by the umask; fchmod ignores the
// umask.
Result<void> fill(int fd, std::string_view bytes, std::optional<mode_t> exact_mode, bool sync) {
  TRY(write_all(fd, bytes.data(), bytes.size()));
  if (exact_mode && ::fchmod(fd, *exact_mode) != 0) return fail(Error::last_os());
  if (sync && ::fsync(fd) != 0) return fail(Error::last_os());
  return {};
}

// Writes the bytes to a file that has no name while it is written and gets
// the name `temporary` only once complete, so that a process killed while
// writing leaves nothing in the folder. Where the file system keeps no
// unnamed files, the file is created under its name at once (exclusively,
// never through a link) and removed again when the write fails.
Result<void> write_temporary(const std::filesystem::path& temporary, std::string_view bytes, mode_t mode,
                             std::optional<mode_t> exact_mode, bool sync) {
  const std::filesystem::path folder = temporary.has_parent_path() ? temporary.parent_path() : ".";
  auto unnamed = open_fd(folder.c_str(), O_TMPFILE | O_WRONLY, mode);
  if (unnamed) {
    // A failure here needs no cleanup: closing the descriptor drops a file that never had a name.
    TRY(fill(unnamed->get(), bytes, exact_mode, sync));
    // When naming fails, for instance because /proc is not mounted, the bytes are written a second
    // time below under a real name.
    if (name_unnamed(unnamed->get(), temporary)) return {};
  }
  auto named = open_fd(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  // Returns without an unlink, since whatever holds the name was not created here.
  if (!named) return fail(std::move(named).error());
  if (auto filled = fill(named->get(), bytes, exact_mode, sync); !filled) {
    ::unlink(temporary.c_str());
    return filled;
  }
  return {};
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view prefix) {
  auto opened = open_fd(folder.c_str(), O_RDONLY | O_DIRECTORY);
  // Cleanup is best effort: a folder that cannot be opened is passed over and the caller is not
  // told.
  if (opened) remove_stale_temporaries_at(opened->get(), prefix);
}

Result<void> replace_private_at(int folder, std::string_view name, std::string_view bytes) {
  // Cuts at the last dot: "a.tar.gz" gives "a.tar.". Without a dot rfind returns npos and the
  // whole name stays, so "cost" gives "cost.". Cleanup and write must use the same prefix, or
  // leftovers would not be found.
  const std::string prefix = std::string(name.substr(0, name.rfind('.'))) + ".";
  remove_stale_temporaries_at(folder, prefix);
  return write_file_at(folder, name, bytes, {.mode = 0600, .exact_mode = true, .temp_prefix = prefix, .temp_suffix = ".tmp"});
}

void remove_stale_temporaries_at(int folder, std::string_view prefix) {
  // fdopendir takes over the descriptor it gets and closedir closes it, so it works on a duplicate
  // and the caller's `folder` stays open.
  const int listed = ::dup(folder);
  if (listed < 0) return;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return;
  }
  const auto now = std::chrono::system_clock::now();
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name = item->d_name;
    // The length test keeps prefix and ".tmp" from overlapping, which would wrap the subtraction
    // below. With prefix "cost." a full match has 5 + 36 + 4 = 45 characters.
    if (!name.starts_with(prefix) || !name.ends_with(".tmp") || name.size() < prefix.size() + 4) continue;
    if (!is_uuid_text(name.substr(prefix.size(), name.size() - prefix.size() - 4))) continue;
    struct stat st {};
    // The entry itself is judged, not what a link points to, so links, folders and other users'
    // files stay even when the name fits.
    if (::fstatat(folder, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    const auto written = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    // A file written at 12:00:00 stays at 12:00:59 and goes at 12:01:00. The age limit protects a
    // temporary another process is still writing. A time in the future gives a negative age and
    // the file stays.
    if (now - written >= kStaleAfter) ::unlinkat(folder, item->d_name, 0);
  }
  ::closedir(dir);
}

void remove_stale_siblings(const std::filesystem::path& target) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // The stem plus a dot mirrors temporary_sibling: "notes.txt" gives "notes.", matching
  // "notes.<UUID>.tmp". Leftovers of "notes.md" in that folder match as well.
  remove_stale_temporaries(folder, target.stem().string() + ".");
}

Result<void> replace_unseen(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  remove_stale_siblings(target);
  const std::filesystem::path temporary = temporary_sibling(target);
  // No exact mode is passed, so the umask applies to `mode`. The flush comes before the rename, so
  // the new name does not reach the disk ahead of its content.
  TRY(write_temporary(temporary, bytes, mode, std::nullopt, true));
  return rename_or_remove(temporary, target);
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  // replace_extension adds the dot before the UUID itself. The sibling shares the target's folder
  // and so normally its file system, which rename requires.
  temporary.replace_extension(new_uuid_v4() + ".tmp");
  return temporary;
}

Result<void> write_private(const std::filesystem::path& path, std::string_view bytes) {
  return write_new_file(path, bytes, 0, true);
}

bool is_private_regular(const struct stat& status) {
  // A second hard link would make changes to this file show up under another name too, so the
  // count must be exactly one.
  return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::geteuid();
}

Result<void> prepare_private_file(const std::filesystem::path& path, std::string_view refusal) {
  // mknod creates without opening and, like O_EXCL, never follows a link.
  if (::mknod(path.c_str(), S_IFREG | 0600, 0) != 0 && errno != EEXIST) return fail(Error::last_os());
  // With O_PATH and O_NOFOLLOW a link is opened as itself. The checks and the chmod below then act
  // on this one file, even if the name is given to another meanwhile.
  const UniqueFd file = TRY(open_fd(path.c_str(), O_PATH | O_NOFOLLOW));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail(Error::last_os());
  // Tested first so that a link answers ELOOP; the next check would turn it into the `refusal`
  // text.
  if (S_ISLNK(status.st_mode)) return fail(Error::os(ELOOP));
  if (!is_private_regular(status)) return fail(std::string(refusal));
  // fchmod refuses an O_PATH descriptor; its /proc name reaches the same file.
  const std::string through = "/proc/self/fd/" + std::to_string(file.get());
  if (::chmod(through.c_str(), 0600) != 0) return fail(Error::last_os());
  return {};
}

Result<bool> create_private_once(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path temporary = temporary_sibling(path);
  Result<void> written = write_private(temporary, bytes);
  if (!written) {
    ::unlink(temporary.c_str());
    return fail(std::move(written).error());
  }
  const int linked = ::link(temporary.c_str(), path.c_str());
  // Saved because the unlink may change errno. That unlink also brings the link count of a newly
  // installed file back to one, as is_private_regular demands.
  const int link_errno = errno;
  ::unlink(temporary.c_str());
  if (linked == 0) return true;
  if (link_errno == EEXIST) return false;
  return fail(Error::os(link_errno).context("could not install " + path.string()));
}

Result<void> refuse_symlink(const std::filesystem::path& path) {
  struct stat st;
  // A path that lstat cannot read, such as a missing one, passes as no link, so callers may ask
  // before the folder or file exists.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return fail("refusing to write through symlink " + path_text(path));
  }
  return {};
}

Result<struct stat> own_metadata(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::last_os());
  return st;
}

Result<void> set_mode_nofollow(const std::filesystem::path& path, mode_t mode) {
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::last_os());
  return {};
}

Result<void> make_private_folder(const std::filesystem::path& folder) {
  TRY(create_private_directories(folder));
  // Gives the readable message for a link already there; the no-follow chmod after it covers one
  // put there since.
  TRY(refuse_symlink(folder));
  return set_mode_nofollow(folder, 0700);
}

Result<void> create_private_file_if_missing(const std::filesystem::path& path) {
  // mknod never follows a link at the last element, and opens nothing: a
  // descriptor closed here would drop the locks of a connection that
  // another thread opened on the new file meanwhile.
  if (::mknod(path.c_str(), S_IFREG | 0600, 0) != 0 && errno != EEXIST) return fail(Error::last_os());
  return {};
}

Result<void> atomic_write_private(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path parent = TRY(parent_of(target));
  TRY(create_parent(parent));
  remove_stale_siblings(target);
  std::filesystem::path temporary = temporary_sibling(target);
  // The mode is exact from the start, so the file is already 0600 when it takes the target's name.
  TRY_CONTEXT(write_temporary(temporary, bytes, 0600, 0600, false),
              "could not write temporary file " + path_text(temporary));
  TRY(install(temporary, target));
  // Runs after the rename, so an error from here means the target already holds the new content.
  return chmod_private(target);
}

Result<void> replace_private(const std::filesystem::path& target, std::string_view bytes, std::string_view what) {
  remove_stale_siblings(target);
  const std::filesystem::path temporary = temporary_sibling(target);
  if (auto written = write_temporary(temporary, bytes, 0600, 0600, false); !written) {
    return fail(std::move(written).error().context("could not write temporary " + std::string(what) + " " +
                                                   path_text(temporary)));
  }
  // The trailing space is needed because install joins this text directly to the path.
  TRY(install(temporary, target, "could not install " + std::string(what) + " "));
  return chmod_private(target);
}

Result<void> write_nofollow_atomic(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path parent = TRY(parent_of(target));
  TRY(refuse_symlink(parent));
  TRY(create_parent(parent));
  // The parent is checked again because it may have appeared only since the first check, which
  // lets a missing folder pass.
  TRY(refuse_symlink(parent));
  // A rename would silently replace a link at the target; this check turns that case into an
  // error.
  TRY(refuse_symlink(target));
  remove_stale_siblings(target);
  std::filesystem::path temporary = temporary_sibling(target);
  if (auto written = write_temporary(temporary, bytes, 0600, std::nullopt, false); !written) {
    return fail(std::move(written).error().context("could not write temporary file " +
                                                   path_text(temporary)));
  }
  TRY(install(temporary, target));
  return chmod_private(target);
}

namespace {

Result<std::filesystem::path> store_folder(const std::filesystem::path& target,
                                           std::string_view missing_folder_message) {
  std::filesystem::path folder = target.parent_path();
  // Unlike parent_of, a bare file name is refused here and not taken as the current folder.
  if (folder.empty() || target == target.root_path()) return fail(std::string(missing_folder_message));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(Error::os(ec.value()));
  return folder;
}

}  // namespace

Result<void> replace_store_file(const std::filesystem::path& target, std::string_view temp_prefix,
                                std::string_view bytes, std::string_view missing_folder_message) {
  std::filesystem::path folder = TRY(store_folder(target, missing_folder_message));
  remove_stale_temporaries(folder, temp_prefix);
  // The name starts with the same `temp_prefix` the cleanup above searched for, so a later call
  // finds what a killed process left.
  std::filesystem::path temporary = folder / (std::string(temp_prefix) + new_uuid_v4() + ".tmp");
  TRY(write_temporary(temporary, bytes, 0600, std::nullopt, true));
  return rename_or_remove(temporary, target);
}

}  // namespace corvandel::util
