/*
 * Finds the home and data folders from the environment, checks them, compares paths, and lists or
 * reads files. Path tests come in two kinds: some compare components as written, others first pass
 * both paths through canonical_path, which asks the file system. check_home reads the variables by
 * the same rules as the functions that return the folders, so what it checks is what they give.
 * NewestFiles keeps its paths in one string and small records in a heap, whose direction differs
 * between adding and taking; newest_files is a plain loop over it.
 */
#include "core/base/util/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/base/util/env.h"
#include "core/base/util/fd.h"
#include "core/base/util/internal.h"
#include "core/base/util/read_file.h"
#include "core/base/util/text.h"
#include "core/base/util/walk.h"

namespace corvandel::util {

namespace {

// Path components with empty and "." components dropped, so that repeated
// and trailing separators and interior "." do not make paths differ.
std::vector<std::string> components(const fs::path& path) {
  // The root stays as a component, so "/a" and "a" differ, and ".." is kept as written. "a/./b/"
  // gives "a" and "b".
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// The value's "~" rules; none when the value has no leading "~" component.
std::optional<fs::path> expand_tilde(const fs::path& value) {
  auto it = value.begin();
  // Only a whole "~" component counts: "~bob/x" is left as it is.
  if (it == value.end() || it->native() != "~") return std::nullopt;
  fs::path out = home_dir();
  for (++it; it != value.end(); ++it) {
    // A trailing separator shows up as an empty last component; appending it would leave a
    // separator at the end of the result.
    if (!it->empty()) out /= *it;
  }
  return out;
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // The current folder may have been removed while the process was in it. The error code form
  // reports that without throwing.
  if (ec) return std::nullopt;
  return cwd;
}

fs::path absolute_of(const fs::path& path) {
  // The tilde goes first: "~/x" counts as a relative path and would otherwise be placed below the
  // current folder. When the current folder cannot be found, a relative path comes back still
  // relative.
  fs::path expanded = expand_home(path);
  if (expanded.is_relative()) {
    if (auto cwd = current_dir()) return *cwd / expanded;
  }
  return expanded;
}

bool ends_with_suffix(std::string_view path, std::string_view suffix) {
  // Lossy decoding never produces ASCII, so an ASCII suffix can be matched
  // on the raw bytes; anything else is matched on the decoded text.
  bool ascii = std::all_of(suffix.begin(), suffix.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Declared on its own because the view in the next statement may point into it until the
  // function returns.
  std::string decoded;
  std::string_view text = ascii ? path : std::string_view(decoded = lossy_utf8(path));
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Suffix first: only the files that match cost a stat.
std::optional<std::chrono::system_clock::time_point> matching_file_time(const WalkedFile& file,
                                                                        std::string_view suffix) {
  if (!ends_with_suffix(file.path, suffix)) return std::nullopt;
  struct stat st;
  const struct stat* info = file.lstat;
  if (info == nullptr) {
    // Links are not followed, so a link to a regular file fails the type test and is left out, as
    // is a file that vanished since the walk met it.
    if (::fstatat(file.dir_fd, file.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    info = &st;
  }
  return modified_time(*info);
}

}  // namespace

fs::path home_dir() {
  if (auto home = env_var("HOME")) return fs::path(*home);
  if (auto profile = env_var("USERPROFILE")) return fs::path(*profile);
  return fs::path("/");
}

fs::path expand_home(const fs::path& path) {
  if (auto expanded = expand_tilde(path)) return *expanded;
  return path;
}

fs::path env_path(const char* name, const fs::path& fallback) {
  auto value = env_var(name);
  // The fallback is returned as given, without expanding a "~" in it.
  if (!value) return fallback;
  return expand_home(fs::path(*value));
}

fs::path xdg_dir(const char* variable, const char* fallback_below_home) {
  auto value = env_var(variable, EmptyVar::IsUnset);
  if (value && fs::path(*value).is_absolute()) return fs::path(*value);
  return home_dir() / fallback_below_home;
}

fs::path app_data_dir(std::string_view identifier) {
  return xdg_dir("XDG_DATA_HOME", ".local/share") / identifier;
}

std::optional<fs::path> corvandel_home_from_env(HomeTilde tilde) {
  auto value = env_var("CORVANDEL_HOME");
  if (!value) return std::nullopt;
  return tilde == HomeTilde::Expand ? expand_home(fs::path(*value)) : fs::path(*value);
}

fs::path corvandel_home(HomeTilde tilde) {
  return corvandel_home_from_env(tilde).value_or(home_dir() / ".corvandel");
}

namespace {

// The XDG base folders Corvandel, or the window's libraries, make folders in.
constexpr const char* kXdgBaseVariables[] = {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};

// What a missing folder is: refused, acceptable when its parent exists
// (Corvandel makes it), or made now with its parents.
enum class Missing { Refused, MayBeMade, Made };

// What keeps `folder`, named by `variable`, from being used; none when it can be.
std::optional<std::string> folder_fault(std::string_view variable, const fs::path& folder, Missing missing) {
  const std::string named = std::string(variable) + " names " + path_text(folder);
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return named + ", which is not a folder";
  }
  // Saved at once, since the calls below may overwrite errno.
  const int err = errno;
  // Any failed stat leads here, not just a missing folder; the attempt to make it either succeeds
  // or supplies the reason for the message.
  if (missing == Missing::Made) {
    auto made = create_private_directories(folder);
    if (made) return std::nullopt;
    return named + ", which cannot be made (" + made.error().message() + ")";
  }
  if (err != ENOENT) return named + ", which cannot be reached (" + Error::os(err).message() + ")";
  if (missing == Missing::Refused) return named + ", which does not exist";
  // Normalising drops a trailing separator, which parent_path would otherwise count as a level:
  // the parent of "/a/b/" would be "/a/b", the missing folder itself, instead of "/a".
  const fs::path parent = lexical_normalize(folder).parent_path();
  if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  return named + ", inside " + path_text(parent) + ", which does not exist";
}

// The user's home as home_dir reads it, checked.
std::optional<std::string> home_fault() {
  constexpr std::string_view advice = ": set HOME to your home folder.";
  const char* variable = "HOME";
  auto value = env_var(variable);
  // USERPROFILE is asked only when HOME gives no value, as in home_dir. The name changes along
  // with the value, so the message points at the variable that was really read.
  if (!value) {
    variable = "USERPROFILE";
    value = env_var(variable);
  }
  if (!value) return "HOME is not set" + std::string(advice);
  if (value->empty()) return std::string(variable) + " is empty" + std::string(advice);
  if (!fs::path(*value).is_absolute()) {
    return std::string(variable) + " is \"" + lossy_utf8(*value) + "\", not an absolute path" + std::string(advice);
  }
  if (auto fault = folder_fault(variable, *value, Missing::Refused)) return *fault + std::string(advice);
  return std::nullopt;
}

// A folder Corvandel may make when its parent exists.
std::optional<std::string> made_folder_fault(std::string_view variable, const fs::path& folder) {
  // Made absolute first, so that a relative value such as "store" is checked against the current
  // folder and has a parent to look for.
  auto fault = folder_fault(variable, absolute_of(folder), Missing::MayBeMade);
  if (!fault) return std::nullopt;
  return *fault + ": set " + std::string(variable) + " to an existing folder, or to a new one inside an existing folder.";
}

}  // namespace

Result<void> check_home() {
  // Home comes first because a "~" in CORVANDEL_HOME expands through it. The loop that makes
  // folders comes last, so a bad home or CORVANDEL_HOME is reported before anything is created.
  if (auto fault = home_fault()) return fail(*fault);
  if (auto home = corvandel_home_from_env()) {
    if (auto fault = made_folder_fault("CORVANDEL_HOME", *home)) return fail(*fault);
  }
  for (const char* variable : kXdgBaseVariables) {
    // A relative value is ignored, as xdg_dir ignores it.
    auto value = env_var(variable, EmptyVar::IsUnset);
    if (!value || !fs::path(*value).is_absolute()) continue;
    // Made as the XDG standard asks (0700, parents included): every role
    // writes below one (its log, its stores, the window's libraries their
    // settings and caches).
    if (auto fault = folder_fault(variable, *value, Missing::Made)) {
      return fail(*fault + ": set " + std::string(variable) + " to a folder that exists or can be made, or unset it.");
    }
  }
  return {};
}

// Works on the text alone, so a ".." after a link removes the link's name, wherever the link
// leads. At the root a ".." with nothing left to remove is dropped: "/a/../../b" pops "a", ignores
// the second ".." and gives "/b".
fs::path lexical_normalize(const fs::path& path) {
  fs::path out;
  bool has_root = path.has_root_directory();
  std::vector<fs::path> parts;
  for (const auto& part : path.relative_path()) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (has_root) out = path.root_path();
  for (const auto& part : parts) out /= part;
  return out;
}

fs::path canonical_path(const fs::path& path) {
  fs::path absolute = absolute_of(path);
  std::error_code ec;
  // This needs every part of the path to exist; a path still to be made takes the textual fallback
  // below.
  fs::path resolved = fs::canonical(absolute, ec);
  if (!ec) return resolved;
  return lexical_normalize(absolute);
}

Result<fs::path> canonical(const fs::path& path) {
  std::error_code ec;
  // Unlike canonical_path, this expands no "~" and has no fallback, so a caller can rely on a
  // returned path having existed.
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return fail(Error::os(ec.value()));
  return resolved;
}

namespace {

bool is_directory_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<void> create_private_directories(const fs::path& directory) {
  // Tries the folder itself first and climbs only on ENOENT, so the usual case of an existing
  // parent costs one call.
  if (::mkdir(directory.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    fs::path parent = directory.parent_path();
    // Ends the climb: a single relative name has an empty parent, and the root is its own parent.
    if (parent.empty() || parent == directory) return fail(Error::os(err));
    TRY(create_private_directories(parent));
    if (::mkdir(directory.c_str(), 0700) == 0) return {};
    err = errno;
  }
  // Reached for a folder that was there already, or one another process made in between. It also
  // covers a trailing separator: for "a/b/" the parent is "a/b", so the recursion has already made
  // the folder when the second mkdir runs.
  if (err == EEXIST && is_directory_following_links(directory)) return {};
  return fail(Error::os(err));
}

bool same_path(const fs::path& a, const fs::path& b) {
  return same_components(canonical_path(a), canonical_path(b));
}

bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = components(path);
  auto r = components(prefix);
  // Whole components are compared, so "/a/bc" does not start with "/a/b". The size test also keeps
  // std::equal from reading past the end of p.
  return r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin());
}

bool is_path_inside(const fs::path& path, const fs::path& root) {
  auto p = components(canonical_path(path));
  auto r = components(canonical_path(root));
  // The strict comparison is what makes a folder not lie inside itself.
  return r.size() < p.size() && std::equal(r.begin(), r.end(), p.begin());
}

bool executable(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // Tests the mode bits only; a true result does not mean that this process may run the file.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<fs::path> search_path_list(std::string_view name, std::string_view list, const fs::path& relative_to) {
  while (true) {
    // For the list ":/bin" and the name "ls", end is 0 and the first entry is empty, so "ls"
    // itself is tried, then "/bin/ls". An empty list counts as one empty entry.
    const size_t end = list.find(':');
    fs::path folder = relative_to;
    folder /= list.substr(0, end);  // an absolute entry replaces the base
    fs::path joined = folder.empty() ? fs::path(name) : folder / name;
    if (executable(joined)) return joined;
    if (end == std::string_view::npos) return std::nullopt;
    list.remove_prefix(end + 1);
  }
}

std::optional<std::chrono::system_clock::time_point> file_mtime(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return modified_time(st);
}

std::vector<DatedFile> newest_files(const fs::path& root, std::string_view suffix, unsigned depth) {
  NewestFiles files;
  files.add(root, suffix, depth);
  std::vector<DatedFile> out;
  while (auto file = files.next()) out.push_back(std::move(*file));
  return out;
}

void NewestFiles::add(const fs::path& root, std::string_view suffix, unsigned depth) {
  // The reverse of the order for taking: the file that would be taken last sits on top, ready to
  // be replaced by a newer one.
  const auto kept_later = [](const Found& a, const Found& b) { return taken_later(b, a); };
  // Files may be added after some were taken; the heap then still has the newest on top and must
  // be turned round.
  if (heaped_ && !heap_.empty()) std::make_heap(heap_.begin(), heap_.end(), kept_later);
  heaped_ = false;
  // Unreadable folders are skipped, so nothing here can fail.
  (void)walk_files(root, {depth, UnreadableFolder::Skip}, [&](const WalkedFile& file) -> Result<void> {
    auto mtime = matching_file_time(file, suffix);
    // With keep_ at 0 the heap is both full and empty, and the code below would read the front of
    // an empty vector.
    if (!mtime || keep_ == 0) return {};
    const Found found{*mtime, met_++, paths_.size(), file.path.size()};
    if (heap_.size() == keep_) {
      // The oldest kept stays when this one is older still.
      if (!taken_later(heap_.front(), found)) return {};
      std::pop_heap(heap_.begin(), heap_.end(), kept_later);
      kept_bytes_ -= heap_.back().length;
      heap_.pop_back();
    }
    heap_.push_back(found);
    std::push_heap(heap_.begin(), heap_.end(), kept_later);
    paths_.append(file.path);
    kept_bytes_ += found.length;
    // Dropped files leave their bytes behind in paths_. Keeping 50 paths of 100 bytes, the limit
    // is 2 * 5000 + 65536 = 75536 bytes; passing it shrinks the string back to 5000. The fixed
    // part keeps short lists from being copied again and again.
    if (paths_.size() > 2 * kept_bytes_ + 65536) compact();
    return {};
  });
}

void NewestFiles::compact() {
  std::string kept;
  kept.reserve(kept_bytes_);
  // Only offsets change, and taken_later does not look at them, so the heap stays in order.
  for (Found& found : heap_) {
    const size_t offset = kept.size();
    kept.append(paths_, found.offset, found.length);
    found.offset = offset;
  }
  paths_ = std::move(kept);
}

// The heap's order: newest on top, and of equal times the one met first.
bool NewestFiles::taken_later(const Found& a, const Found& b) {
  // The standard heap puts the greatest element on top, so "less" here means taken later. Of two
  // equal times met third and fifth, the fifth counts as less and the third comes out first.
  return a.mtime != b.mtime ? a.mtime < b.mtime : a.met > b.met;
}

std::optional<DatedFile> NewestFiles::next() {
  if (heap_.empty()) return std::nullopt;
  // One rebuild turns the heap round after adding; from then on each file costs a single pop
  // instead of a full sort up front.
  if (!heaped_) {
    std::make_heap(heap_.begin(), heap_.end(), taken_later);
    heaped_ = true;
  }
  std::pop_heap(heap_.begin(), heap_.end(), taken_later);
  Found newest = heap_.back();
  heap_.pop_back();
  return DatedFile{fs::path(paths_.substr(newest.offset, newest.length)), newest.mtime};
}

std::optional<std::string> read_prefix(const fs::path& path, size_t limit) {
  auto fd = open_regular(path);
  if (!fd) return std::nullopt;
  // The limit counts bytes and may fall inside a character, whose remaining bytes are then decoded
  // as invalid text.
  auto bytes = read_up_to(fd->get(), limit);
  if (!bytes) return std::nullopt;
  return lossy_utf8(*bytes);
}

std::optional<std::string> read_first_line(const fs::path& path, size_t limit) {
  auto fd = open_regular(path);
  if (!fd) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  // The extra byte leaves room for the line feed. With a limit of 4, "abcd\n" gives "abcd", while
  // "abcde" fills all 5 bytes without a line feed and gives none.
  const size_t want_total = limit + 1;
  size_t newline = std::string::npos;
  // Reads no further than the first line needs, at most limit + 1 bytes.
  while (bytes.size() < want_total && newline == std::string::npos) {
    size_t want = std::min(sizeof buffer, want_total - bytes.size());
    ssize_t n = ::read(fd->get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    size_t before = bytes.size();
    bytes.append(buffer, static_cast<size_t>(n));
    // Starts at the new bytes, as the earlier ones are known to hold no line feed.
    newline = bytes.find('\n', before);
  }
  if (bytes.size() > limit && newline == std::string::npos) return std::nullopt;
  // A file that ends without a line feed leaves newline at npos, and substr then takes everything
  // read; an empty file gives an empty line, not none. A "\r" is removed only after the limit
  // test, so it counts towards the limit.
  std::string line = lossy_utf8(std::string_view(bytes).substr(0, newline));
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

}  // namespace corvandel::util
