// Home folders, path identity and small read-only file helpers. None of
// these fail: each falls back to a stated value.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/util/error.h"
#include "core/base/util/product.h"

namespace corvandel::util {

namespace fs = std::filesystem;

// HOME, else USERPROFILE, else "/"; a set but empty variable counts.
fs::path home_dir();
// The variable's value with "~" expanded, or the default when unset.
fs::path env_path(const char* name, const fs::path& fallback);
// "~" and a leading "~/" become the home folder; anything else unchanged.
fs::path expand_home(const fs::path& path);
// How CORVANDEL_HOME is read. The system expands a leading "~"; the local
// engine's store (v0) takes the value exactly as set. Either way a set but
// empty variable counts.
enum class HomeTilde { Expand, Keep };
// CORVANDEL_HOME when set, or none.
std::optional<fs::path> corvandel_home_from_env(HomeTilde tilde = HomeTilde::Expand);
// The Corvandel home: corvandel_home_from_env, else ~/.corvandel.
fs::path corvandel_home(HomeTilde tilde = HomeTilde::Expand);

// Whether this process has a home it may use; every role asks at its start,
// before it makes any folder. HOME (else USERPROFILE, as home_dir reads)
// must name an existing folder by an absolute path: Corvandel makes its own
// folders inside it, never the home itself. CORVANDEL_HOME, when set, names
// a folder that exists or whose parent does: only that last folder may be
// made. An XDG base folder set to an absolute path is made here when
// missing, with its parents (mode 0700), as the XDG standard asks; a
// relative one is ignored. The error is one sentence naming the variable
// to set, and for a folder that cannot be made, the reason.
[[nodiscard]] Result<void> check_home();

// An XDG base folder: the variable's value when it is set to an absolute
// path, else the home folder joined with `fallback_below_home`.
fs::path xdg_dir(const char* variable, const char* fallback_below_home);
// The application's data folder: $XDG_DATA_HOME/<identifier>, else
// ~/.local/share/<identifier>. The desktop keeps its small stores there
// (recent projects, onboarding) and the engine reads them.
fs::path app_data_dir(std::string_view identifier = kAppIdentifier);

// Absolute, links resolved where the path exists, else lexically normalised.
fs::path canonical_path(const fs::path& path);
// The path absolute with every link resolved; an error (with its errno)
// when any part of it is missing or unreadable.
[[nodiscard]] Result<fs::path> canonical(const fs::path& path);
// mkdir -p with mode 0700 for every folder it creates; an existing folder
// (or a link to one, for the caller to refuse) is accepted.
[[nodiscard]] Result<void> create_private_directories(const fs::path& directory);
bool same_path(const fs::path& a, const fs::path& b);
// True when `path` lies strictly below `root` (both made canonical).
bool is_path_inside(const fs::path& path, const fs::path& root);
// Component-wise prefix test on paths as given (equal paths count).
bool starts_with_components(const fs::path& path, const fs::path& prefix);
// Component-wise equality of paths as given: repeated and trailing
// separators and "." components make no difference.
bool same_components(const fs::path& a, const fs::path& b);

// A regular file (links followed) with any execute bit.
bool executable(const fs::path& path);
// The first "<entry>/<name>" of a PATH-style list (entries joined by ":")
// that is an executable file. An empty entry stands for the current folder.
// Relative entries count from `relative_to`: a child's own folder where it
// starts in another one; by default this process's, where an empty entry's
// match is `name` itself.
std::optional<fs::path> search_path_list(std::string_view name, std::string_view list,
                                         const fs::path& relative_to = {});
std::optional<std::chrono::system_clock::time_point> file_mtime(const fs::path& path);

struct DatedFile {
  fs::path path;
  std::chrono::system_clock::time_point mtime;
};
// Regular files below root whose path ends with `suffix`, newest first.
// `depth` counts the sub-folder levels searched below root.
std::vector<DatedFile> newest_files(const fs::path& root, std::string_view suffix, unsigned depth);

// newest_files taken one file at a time. The files of the roots added in
// turn make one list, sorted stably by time, newest first, so equal times
// keep the order of the roots and of each walk. Only the files taken become
// paths: a search that stops at its first match costs little beyond the walk.
class NewestFiles {
 public:
  // Only the `keep` newest files met are kept, as the walks go: a list of
  // one page holds the page, not every file of the folders.
  explicit NewestFiles(size_t keep = SIZE_MAX) : keep_(keep) {}

  void add(const fs::path& root, std::string_view suffix, unsigned depth);
  // None once every file was taken.
  std::optional<DatedFile> next();

 private:
  struct Found {
    std::chrono::system_clock::time_point mtime;
    size_t met;     // the order in which the walks met the files
    size_t offset;  // in paths_
    size_t length;
  };
  static bool taken_later(const Found& a, const Found& b);
  // Drops the bytes of paths no longer kept once they outweigh the rest.
  void compact();

  size_t keep_;
  size_t met_ = 0;
  size_t kept_bytes_ = 0;
  std::string paths_;
  // While files are added and some are dropped, the oldest kept is on top;
  // once taking starts, the newest.
  std::vector<Found> heap_;
  bool heaped_ = true;
};

// At most `limit` bytes of a regular file as text (invalid UTF-8 replaced).
std::optional<std::string> read_prefix(const fs::path& path, size_t limit);
// The first line (without trailing "\r"), or none when it is longer than
// `limit` or the file cannot be read.
std::optional<std::string> read_first_line(const fs::path& path, size_t limit);

// The path as text, invalid UTF-8 replaced.
std::string path_text(const fs::path& path);

}  // namespace corvandel::util
