// The lines each changed file adds and removes against HEAD: git's own
// counts for tracked files, and the lines of the untracked ones, read
// through descriptors of the root's folders so that no link is followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "core/base/source_control/source_control.h"
#include "core/base/util/fd.h"
#include "core/base/util/text.h"

namespace corvandel::source_control {

namespace {

constexpr unsigned kLineCountTimeoutSecs = 15;
// Untracked files past these bounds (a count of files, the bytes of one
// file, the bytes of all) are listed without counts.
constexpr std::size_t kCountedUntracked = 1000;
constexpr std::size_t kCountedBytes = 8 * 1024 * 1024;
constexpr std::size_t kCountedTotalBytes = 64 * 1024 * 1024;

// The NUL-separated records of a `-z` listing.
std::vector<std::string_view> records_of(std::string_view text) {
  std::vector<std::string_view> records;
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    if (end != 0) records.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return records;
}

std::optional<std::uint64_t> count_of(std::string_view text) {
  if (text == "-") return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// "added\tremoved\tpath" records of `git diff --numstat -z --no-renames`.
std::vector<LineChange> parse_numstat(std::string_view output) {
  std::vector<LineChange> changes;
  for (std::string_view record : records_of(output)) {
    const std::size_t first = record.find('\t');
    const std::size_t second = first == std::string_view::npos ? first : record.find('\t', first + 1);
    if (second == std::string_view::npos) continue;
    changes.push_back(LineChange{util::lossy_utf8(record.substr(second + 1)), count_of(record.substr(0, first)),
                                 count_of(record.substr(first + 1, second - first - 1))});
  }
  return changes;
}

// A regular file below the root, every folder on the way opened without
// following a link.
util::UniqueFd open_below(const std::filesystem::path& root, std::string_view path) {
  auto folder = util::open_fd(root.c_str(), O_RDONLY | O_DIRECTORY);
  if (!folder) return {};
  util::UniqueFd current = std::move(*folder);
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string name(path.substr(0, slash));
    if (name.empty() || name == "." || name == "..") return {};
    const bool last = slash == std::string_view::npos;
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    util::UniqueFd next(::openat(current.get(), name.c_str(), flags));
    if (!next.valid()) return {};
    if (last) {
      struct stat info;
      if (::fstat(next.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
      return next;
    }
    current = std::move(next);
    path.remove_prefix(slash + 1);
  }
}

// The lines of an untracked text file; none for a binary file, a link or
// one over the byte bounds. What it reads is taken from `budget`.
std::optional<std::uint64_t> lines_of_file(const std::filesystem::path& root, std::string_view path,
                                           std::size_t& budget) {
  util::UniqueFd fd = open_below(root, path);
  if (!fd.valid()) return std::nullopt;
  std::uint64_t lines = 0;
  std::size_t total = 0;
  char last = '\n';
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    budget -= std::min(budget, static_cast<std::size_t>(n));
    if (total > kCountedBytes || budget == 0) return std::nullopt;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\0') return std::nullopt;
      if (buffer[i] == '\n') ++lines;
    }
    last = buffer[n - 1];
  }
  return last == '\n' ? lines : lines + 1;
}

}  // namespace

Result<LineChanges> Repository::line_changes() const {
  // Before the first commit the working tree is compared with the empty tree.
  auto head = TRY(run_git({"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, kLineCountTimeoutSecs));
  std::string base = "HEAD";
  if (head.code != 0) base = TRY(checked_git({"hash-object", "-t", "tree", "/dev/null"}, kLineCountTimeoutSecs)).text();
  LineChanges changes;
  changes.files = parse_numstat(
      TRY(checked_git({"diff", "--numstat", "-z", "--no-renames", base, "--"},
                      kLineCountTimeoutSecs))
          .out);
  const std::string untracked =
      TRY(checked_git({"ls-files", "--others", "--exclude-standard", "-z"}, kLineCountTimeoutSecs)).out;
  std::size_t counted = 0;
  std::size_t budget = kCountedTotalBytes;
  for (std::string_view path : records_of(untracked)) {
    std::optional<std::uint64_t> added;
    if (counted++ < kCountedUntracked && budget > 0) added = lines_of_file(root_, path, budget);
    changes.files.push_back(LineChange{util::lossy_utf8(path), added, added ? std::optional<std::uint64_t>(0) : std::nullopt});
  }
  if (changes.files.size() > kMaxChanges) return fail("Too many changed files to count");
  return changes;
}

}  // namespace corvandel::source_control
