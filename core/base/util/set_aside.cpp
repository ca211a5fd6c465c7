/*
 * Moves a damaged file out of the way by renaming it within its folder to a name that carries a
 * reason and the time, and later finds such names again by parsing them. set_aside opens the
 * folder and hands over to set_aside_at, which locks the folder, checks that the name still
 * belongs to the file the caller saw, and then renames it and its siblings. Names are resolved
 * against the folder's descriptor, while the shown paths serve messages and results. Notices go to
 * one process-wide sink, or to stderr while none is set.
 */
#include "core/base/util/set_aside.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "core/base/util/exclusive_rename.h"
#include "core/base/util/fd.h"
#include "core/base/util/paths.h"
#include "core/base/util/time.h"

namespace corvandel::util {
namespace {

namespace fs = std::filesystem;

// The mutex guards both replacing the sink and calling it.
struct NoticeSink {
  std::mutex mutex;
  std::function<void(const std::string&)> sink;
};

NoticeSink& notice_sink() {
  // Built on first use, which the language makes thread-safe, so a notice can be given even during
  // static initialization.
  static NoticeSink sink;
  return sink;
}

// Appends to the last name itself, where the path's / operator would start a new component: "a.db"
// with "-wal" gives "a.db-wal".
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  std::string bytes = path.native();
  bytes.append(suffix);
  return fs::path(std::move(bytes));
}

// A description of the folder of its own: a lock taken on it is this
// call's alone.
Result<UniqueFd> lock_folder(int folder, const fs::path& shown) {
  UniqueFd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(Error::last_os().context("could not open " + path_text(shown)));
  // Waits until the lock is free; a signal can interrupt the wait, which is then taken up again.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(Error::last_os().context("could not lock " + path_text(shown)));
  }
  // The lock lasts as long as this descriptor is open, so the caller must keep it until its
  // renames are done.
  return fd;
}

// For example "a.json", ".bad-1700000000000" and attempt 2 give "a.json.bad-1700000000000-2";
// attempt 0 adds no count.
std::string aside_name(std::string_view name, std::string_view stamp, int attempt) {
  std::string moved = std::string(name) + std::string(stamp);
  if (attempt > 0) moved += "-" + std::to_string(attempt);
  return moved;
}

// Two damaged files of one name within a millisecond: the later one takes
// a counted name rather than replacing the first.
Result<std::string> rename_aside(int folder, std::string_view name, const fs::path& shown, std::string_view why) {
  // A clock before 1970 counts as 0, since a minus sign in the stamp would keep stamp_time from
  // reading it back.
  const std::string stamp =
      "." + std::string(why) + "-" + std::to_string(std::max<std::int64_t>(now_unix_ms(), 0));
  const std::string from(name);
  for (int attempt = 0;; ++attempt) {
    std::string moved = aside_name(name, stamp, attempt);
    auto renamed = exclusive_rename_at(folder, from.c_str(), folder, moved.c_str(), false);
    if (renamed) return moved;
    const IoError* io = renamed.error().io_error();
    // EEXIST alone leads to another name, up to 100 names in all (attempts 0 to 99); any other
    // error ends the search at once.
    if (io == nullptr || io->os_code != EEXIST || attempt == 99) {
      return fail(std::move(renamed).error().context("could not set " + path_text(shown) + " aside"));
    }
  }
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<unix ms>" or "<unix ms>-<n>": the time; none for anything else.
std::optional<std::int64_t> stamp_time(std::string_view stamp) {
  const std::string_view time = stamp.substr(0, stamp.find('-'));
  // Eighteen digits always fit in 64 bits, so stoll below cannot overflow and throw.
  if (!all_digits(time) || time.size() > 18) return std::nullopt;
  // "1700-2" passes with the time 1700, while "1700-" and "1700-x" are refused: a dash must be
  // followed by digits.
  if (time.size() < stamp.size() && !all_digits(stamp.substr(time.size() + 1))) return std::nullopt;
  return std::stoll(std::string(time));
}

std::optional<SetAsideName> parse_aside_name(std::string_view entry, std::string_view name,
                                             std::span<const std::string_view> whys) {
  for (std::string_view why : whys) {
    const std::string prefix = std::string(name) + "." + std::string(why) + "-";
    if (!entry.starts_with(prefix)) continue;
    // A prefix that fits but leaves no valid stamp does not end the search, as a later reason may
    // still match the entry.
    if (auto time = stamp_time(entry.substr(prefix.size()))) return SetAsideName{std::string(entry), *time, std::string(why)};
  }
  return std::nullopt;
}

}  // namespace

FileIdentity identity_of(const struct stat& status) {
  // Device and inode together tell files apart whatever their names, and a rename within a file
  // system keeps both.
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::optional<FileIdentity> file_identity(const fs::path& file) {
  struct stat status;
  // lstat describes a link itself, not its target, just as a rename would move the link. Any
  // failure, not just a missing file, gives none.
  if (::lstat(file.c_str(), &status) != 0) return std::nullopt;
  return identity_of(status);
}

std::optional<FileIdentity> file_identity_at(int folder, std::string_view name) {
  struct stat status;
  if (::fstatat(folder, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return identity_of(status);
}

std::string set_aside_notice(const SetAside& aside, std::string_view then) {
  std::string text = path_text(aside.file) + " could not be read (" + aside.cause + "); it was set aside as " +
                     path_text(aside.moved_to);
  if (!then.empty()) text.append("; ").append(then);
  return text;
}

Result<std::optional<SetAside>> set_aside(const fs::path& file, const std::optional<FileIdentity>& seen,
                                          std::string cause, std::span<const std::string_view> siblings,
                                          std::string_view why) {
  // A bare file name has an empty parent path, which cannot be opened, so the current folder
  // stands in.
  const fs::path folder_path = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const UniqueFd folder = TRY_CONTEXT(open_fd(folder_path.c_str(), O_RDONLY | O_DIRECTORY),
                                      "could not open " + path_text(folder_path));
  return set_aside_at(folder.get(), file.filename().native(), file, seen, std::move(cause), siblings, why);
}

Result<std::optional<SetAside>> set_aside_at(int folder, std::string_view name, const fs::path& shown,
                                             const std::optional<FileIdentity>& seen, std::string cause,
                                             std::span<const std::string_view> siblings, std::string_view why) {
  const fs::path shown_folder = shown.has_parent_path() ? shown.parent_path() : fs::path(".");
  const UniqueFd folder_lock = TRY(lock_folder(folder, shown_folder));
  // Checked under the lock: another process using the same lock may already have set the file
  // aside and written a new one in its place. A name that is gone compares unequal too, and both
  // cases end with nothing moved.
  if (!seen || file_identity_at(folder, name) != seen) return std::optional<SetAside>();
  const std::string moved = TRY(rename_aside(folder, name, shown, why));
  for (std::string_view suffix : siblings) {
    const std::string sibling = std::string(name) + std::string(suffix);
    if (!file_identity_at(folder, sibling)) continue;
    // Siblings take the main file's final name, count included, so the set still belongs together:
    // "a.db.bad-1700-1" goes with "a.db.bad-1700-1-wal".
    const std::string target = moved + std::string(suffix);
    TRY_CONTEXT(exclusive_rename_at(folder, sibling.c_str(), folder, target.c_str(), false),
                "could not set " + path_text(with_suffix(shown, suffix)) + " aside");
  }
  return std::optional<SetAside>(SetAside{shown, shown_folder / moved, std::move(cause)});
}

std::vector<SetAsideName> set_aside_names_at(int folder, std::string_view name,
                                             std::span<const std::string_view> whys) {
  std::vector<SetAsideName> found;
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return found;
  // On success the stream owns the descriptor and closedir closes it; on failure it is still this
  // function's to close.
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return found;
  }
  while (const dirent* item = ::readdir(dir)) {
    auto parsed = parse_aside_name(item->d_name, name, whys);
    struct stat st;
    // Parsing comes first, so just the matching names cost a status call. Links, folders and
    // entries that vanished since they were listed are left out.
    if (!parsed || ::fstatat(folder, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back(std::move(*parsed));
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(), [](const SetAsideName& a, const SetAsideName& b) {
    // Newest first; within one millisecond names compare as text in descending order, so "-2"
    // comes before "-1".
    return a.unix_ms != b.unix_ms ? a.unix_ms > b.unix_ms : a.name > b.name;
  });
  return found;
}

void set_notice_sink(std::function<void(const std::string&)> sink) {
  NoticeSink& target = notice_sink();
  // Waits for a notice in progress, so the old sink is no longer running once this returns.
  std::lock_guard lock(target.mutex);
  target.sink = std::move(sink);
}

void notice(const std::string& text) {
  NoticeSink& target = notice_sink();
  // Held while the sink runs, so notices arrive one at a time. The sink must not call notice or
  // set_notice_sink itself, because this mutex is not recursive.
  std::lock_guard lock(target.mutex);
  if (target.sink) {
    target.sink(text);
  } else {
    std::fprintf(stderr, "corvandel: %s\n", text.c_str());
  }
}

}  // namespace corvandel::util
