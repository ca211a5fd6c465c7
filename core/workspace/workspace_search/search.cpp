/*
 * Walks a project folder depth first and gathers the paths that contain a query, or the matching
 * lines of its text files. The entry points check the request, resolve the root and build one
 * Walk, which counts the root and then recurses folder by folder, handing each file's text to the
 * line scanner in a content search. The steps share the results, the bytes counted and a stop
 * flag. Cancellation travels back as an error, while a limit on entries, matches, bytes or time
 * sets the flag and the partial results return as a success.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <system_error>

#include "core/base/util/fd.h"
#include "core/base/util/text.h"
#include "core/base/util/unicode.h"
#include "core/workspace/workspace_files/document_text.h"
#include "core/workspace/workspace_files/workspace_files.h"
#include "core/workspace/workspace_search/ignore_rules.h"
#include "core/workspace/workspace_search/line_scan.h"
#include "core/workspace/workspace_search/search_within.h"
#include "core/workspace/workspace_search/workspace_search.h"

namespace corvandel::workspace_search {
namespace {

constexpr std::array<std::string_view, 10> kNeverEntered = {
    ".git", "dist", "build", ".next", ".venv", "target", "vendor", "dist-ui", ".corvandel", "node_modules"};

bool never_entered(std::string_view name) {
  return std::find(kNeverEntered.begin(), kNeverEntered.end(), name) != kNeverEntered.end();
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

enum class Kind { Directory, File, Other, Unreadable };

// One walk of the project, depth first in listing order, with the search
// it feeds.
class Walk {
 public:
  // root_path_ is declared before root_, so the copy is made before `root` is moved from; with the
  // two members swapped, the copy and the ignore rules built from it could see a moved-from
  // string. `is_cancelled` is held by reference and has to outlive the walk.
  Walk(std::string root, std::string_view query, bool content, bool case_sensitive, const IsCancelled& is_cancelled,
       std::chrono::steady_clock::duration time_limit)
      : root_path_(root),
        root_(root == "/" ? std::string() : std::move(root)),
        content_(content),
        is_cancelled_(is_cancelled),
        started_(std::chrono::steady_clock::now()),
        time_limit_(time_limit),
        ignores_(IgnoreStack::for_root(root_path_)) {
    needle_.case_sensitive = case_sensitive;
    needle_.text = case_sensitive ? std::string(query) : util::unicode_lower(query);
  }

  Result<SearchResults> run() {
    util::UniqueFd root_fd = util::UniqueFd(::open(root_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    TRY(visit_entry(Kind::Directory));  // the project folder itself
    if (!stopped_) {
      // The root has been counted once already; when it cannot be opened it is counted again,
      // giving scanned 2 and skipped 1.
      if (!root_fd) {
        TRY(visit_entry(Kind::Unreadable));
      } else {
        TRY(walk_folder(std::move(root_fd), root_, 0));
      }
    }
    std::stable_sort(results_.matches.begin(), results_.matches.end(), [](const SearchMatch& a, const SearchMatch& b) {
      if (a.path != b.path) return a.path < b.path;
      if (a.line.has_value() != b.line.has_value()) return !a.line.has_value();
      return a.line.value_or(0) < b.line.value_or(0);
    });
    return std::move(results_);
  }

 private:
  // The checks before each entry the walk yields; false when the search
  // stops here.
  Result<bool> take_entry() {
    if (is_cancelled_()) return fail("Search cancelled");
    // Compared before the count grows: 20000 entries are taken and the next one is refused. A
    // match list that is just full makes the result truncated only if another entry comes up.
    if (results_.scanned >= kEntryLimit || results_.matches.size() >= kMatchLimit || content_read_ > kContentLimit ||
        std::chrono::steady_clock::now() - started_ > time_limit_) {
      stop_truncated();
      return false;
    }
    ++results_.scanned;
    return true;
  }

  void stop_truncated() {
    results_.truncated = true;
    stopped_ = true;
  }

  Result<void> visit_entry(Kind kind) {
    if (!TRY(take_entry())) return {};
    if (kind == Kind::Unreadable) ++results_.skipped;
    return {};
  }

  static Kind kind_of(int dir_fd, const dirent& item) {
    switch (item.d_type) {
      case DT_DIR: return Kind::Directory;
      case DT_REG: return Kind::File;
      case DT_UNKNOWN: break;
      // Symbolic links land here too, so they are never followed.
      default: return Kind::Other;
    }
    struct stat st {};
    if (::fstatat(dir_fd, item.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Unreadable;
    if (S_ISDIR(st.st_mode)) return Kind::Directory;
    return S_ISREG(st.st_mode) ? Kind::File : Kind::Other;
  }

  Result<void> walk_folder(util::UniqueFd fd, const std::string& absolute, unsigned depth) {
    DirHandle dir(::fdopendir(fd.get()));
    if (!dir) return visit_entry(Kind::Unreadable);
    // The stream owns the descriptor once fdopendir succeeds, and closedir closes it; until then a
    // failure leaves the closing to `fd`.
    fd.release();
    const int dir_fd = ::dirfd(dir.get());
    while (!stopped_) {
      // readdir returns null both at the end and on an error, and only errno, cleared first, tells
      // them apart. An error ends this folder and counts as skipped; the walk goes on with the
      // folders above.
      errno = 0;
      const dirent* item = ::readdir(dir.get());
      if (item == nullptr) {
        if (errno != 0) TRY(visit_entry(Kind::Unreadable));
        return {};
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      const Kind kind = kind_of(dir_fd, *item);
      std::string child = absolute + "/";
      child.append(name);
      // The rules need to know whether an entry is a folder, so one whose kind could not be read
      // bypasses them and is counted as skipped.
      if (kind != Kind::Unreadable) {
        if (ignores_.match(child, kind == Kind::Directory) == Verdict::Ignore) continue;
        // Comes after the ignore rules, so a pattern that keeps such a folder does not bring it
        // back. A plain file with one of these names is still searched.
        if (kind == Kind::Directory && never_entered(name)) continue;
      }
      TRY(visit(dir_fd, item->d_name, child, kind, depth + 1));
    }
    return {};
  }

  Result<void> visit(int dir_fd, const char* name, const std::string& absolute, Kind kind, unsigned depth) {
    if (!TRY(take_entry())) return {};
    switch (kind) {
      case Kind::Unreadable: ++results_.skipped; return {};
      case Kind::Other: return {};
      case Kind::Directory: return enter(dir_fd, name, absolute, depth);
      case Kind::File: break;
    }
    // With the root /home/p, root_ has 7 characters and /home/p/src/a.c gives src/a.c; for / it is
    // empty and only the leading slash goes.
    const std::string_view relative = std::string_view(absolute).substr(root_.size() + 1);
    if (!util::is_valid_utf8(relative)) {
      ++results_.skipped;
      return {};
    }
    if (!content_) {
      if (path_matches(relative)) results_.matches.push_back(SearchMatch{std::string(relative), {}, {}, {}});
      return {};
    }
    return search_file(dir_fd, name, relative);
  }

  Result<void> enter(int dir_fd, const char* name, const std::string& absolute, unsigned depth) {
    // A folder at depth 40 is counted but not opened, which marks the result neither truncated nor
    // skipped.
    if (depth >= kDepthLimit) return {};
    util::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return visit_entry(Kind::Unreadable);
    ignores_.push(IgnoreStack::read_folder(absolute));
    // The outcome is held rather than passed on at once, so that the folder's rules are popped
    // after a failure too.
    auto walked = walk_folder(std::move(fd), absolute, depth);
    ignores_.pop();
    return walked;
  }

  // An empty query is found in any path, so a search for names then lists files until a limit
  // stops it.
  bool path_matches(std::string_view relative) const {
    if (needle_.case_sensitive) return relative.find(needle_.text) != std::string_view::npos;
    return util::unicode_lower(relative).find(needle_.text) != std::string::npos;
  }

  Result<void> search_file(int dir_fd, const char* name, std::string_view relative) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || static_cast<std::uint64_t>(st.st_size) > kFileLimit) {
      ++results_.skipped;
      return {};
    }
    // Added before reading, so the file that crosses the limit is not read: 33,000,000 bytes plus
    // 600,000 is over 33,554,432.
    content_read_ += static_cast<std::uint64_t>(st.st_size);
    if (content_read_ > kContentLimit) {
      stop_truncated();
      return {};
    }
    // Opened beside the walk, never through a link: an entry swapped for
    // a link since it was listed is skipped.
    util::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    auto text = fd ? workspace_files::internal::read_text(fd.get()) : fail("could not read this file");
    if (!text || text->preview_only) {
      ++results_.skipped;
      return {};
    }
    if (TRY(internal::scan_lines(relative, text->content, needle_, is_cancelled_, results_.matches))) {
      stop_truncated();
    }
    return {};
  }

  const std::string root_path_;
  const std::string root_;  // the prefix of every walked path: empty for "/"
  const bool content_;
  const IsCancelled& is_cancelled_;
  const std::chrono::steady_clock::time_point started_;
  const std::chrono::steady_clock::duration time_limit_;
  IgnoreStack ignores_;
  internal::Needle needle_;
  SearchResults results_;
  std::uint64_t content_read_ = 0;
  bool stopped_ = false;
};

bool blank(std::string_view query) { return util::trim_unicode(query).empty(); }

}  // namespace

Result<SearchResults> search_cancellable(const fs::path& root, std::string_view query, bool content,
                                         bool case_sensitive, const IsCancelled& is_cancelled) {
  return internal::search_within(root, query, content, case_sensitive, is_cancelled, kTimeLimit);
}

namespace internal {

Result<SearchResults> search_within(const fs::path& root, std::string_view query, bool content, bool case_sensitive,
                                    const IsCancelled& is_cancelled, std::chrono::steady_clock::duration time_limit) {
  if (is_cancelled()) return fail("Search cancelled");
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail("project directory is unavailable");
  if (query.size() > kQueryLimit) return fail("search text is limited to 512 bytes");
  if (content && blank(query)) return SearchResults{};
  // Apart from / itself, a canonical path has no trailing slash, which the walk relies on when it
  // cuts the root off each path.
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return fail("project directory is unavailable");
  return Walk(canonical.string(), query, content, case_sensitive, is_cancelled, time_limit).run();
}

}  // namespace internal

}  // namespace corvandel::workspace_search
