// What the commit guard sees of a task worktree: HEAD, branch, the index's
// digest and every status entry with a fingerprint of its content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/base/source_control/source_control.h"
#include "core/base/util/digest.h"
#include "core/base/util/fd.h"
#include "core/base/util/text.h"
#include "core/dot/run_guard/run_guard.h"
#include "core/dot/run_guard/run_guard_internal.h"

namespace corvandel::dot::run_guard {

namespace {

namespace fs = std::filesystem;
using source_control::Repository;

constexpr unsigned kRefSecs = 10;
constexpr unsigned kStatusSecs = 30;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kBranchPrefix = "refs/heads/";
constexpr std::string_view kUntrackedLetters = "??";
constexpr std::string_view kOidHeader = "# branch.oid ";
constexpr std::string_view kBranchHeader = "# branch.head ";

Result<Fingerprint> symlink_fingerprint(const fs::path& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) return fail(Error::os(ec.value()));
  if (!util::is_valid_utf8(target.native())) return fail("non-UTF-8 symlink target");
  return "symlink:" + util::sha256_hex(target.native());
}

Error non_file(const fs::path& path) { return Error::msg("cannot safely inspect non-file " + path.string()); }

// Opened without following a link and without blocking, then checked
// again: whatever replaced the file since its link status was taken is
// never read as if it were that file.
Result<Fingerprint> file_fingerprint(const fs::path& path) {
  util::UniqueFd fd = TRY(util::open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return fail(Error::last_os());
  if (!S_ISREG(info.st_mode)) return fail(non_file(path));
  util::Sha256Stream digest = TRY(util::Sha256Stream::start());
  std::vector<char> buffer(kChunk);
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os());
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return "file:" + std::to_string(info.st_mode & 0111) + ":" + TRY(digest.finish_hex());
}

// The branch git reports by its short name. A detached HEAD reads
// "(detached)", one naming a ref outside refs/heads its full name or
// "(null)"; those, and branch names that read as such, are asked of git.
Result<std::string> branch_of(const Repository& repository, std::string_view reported) {
  if (!reported.empty() && !reported.starts_with('(') && !reported.starts_with("refs/")) {
    return std::string(kBranchPrefix) + std::string(reported);
  }
  auto output = TRY(repository.run_git({"symbolic-ref", "--quiet", "HEAD"}, kRefSecs));
  std::string branch = output.text();
  if (output.code != 0 || !branch.starts_with(kBranchPrefix) || branch.size() == kBranchPrefix.size()) {
    return fail("task is not on a branch; review the worktree");
  }
  return branch;
}

// The path and the porcelain v1 letters of one status record ("1", "u" or
// "?"); v2 writes an unchanged side as ".".
Result<std::pair<std::string_view, std::string>> entry_of(std::string_view record) {
  if (record.starts_with("? ")) return std::pair{record.substr(2), std::string(kUntrackedLetters)};
  std::size_t fields = record.starts_with("1 ") ? 8 : record.starts_with("u ") ? 10 : 0;
  if (fields == 0 || record.size() < 5 || record[4] != ' ') return fail("cannot parse Git status safely");
  std::string letters(record.substr(2, 2));
  if (!util::is_valid_utf8(letters)) return fail("cannot parse Git status safely");
  for (char& letter : letters) {
    if (letter == '.') letter = ' ';
  }
  std::string_view path = record;
  for (; fields > 0; --fields) {
    const std::size_t space = path.find(' ');
    if (space == std::string_view::npos) return fail("cannot parse Git status safely");
    path.remove_prefix(space + 1);
  }
  if (path.empty()) return fail("cannot parse Git status safely");
  return std::pair{path, std::move(letters)};
}

Result<void> add_change(const Repository& repository, std::string_view record,
                        std::map<std::string, Change>& changes) {
  auto [path_view, letters] = TRY(entry_of(record));
  std::string path(path_view);
  if (!util::is_valid_utf8(path)) return fail("cannot safely commit a non-UTF-8 path");
  Fingerprint print = TRY(fingerprint(repository.root() / path));
  if (!changes.emplace(path, Change{std::move(letters), std::move(print)}).second) {
    return fail("duplicate Git status path");
  }
  return {};
}

}  // namespace

Result<Reading> read_worktree(const Repository& repository) {
  // One status read tells HEAD, branch, every change and the index entries
  // the staged digest is made of.
  auto output = TRY(TRY(repository.run_git({"status", "--porcelain=v2", "--branch", "-z", "--no-renames",
                                            "--untracked-files=all"},
                                           kStatusSecs))
                        .checked());
  Reading reading;
  Snapshot& taken = reading.snapshot;
  std::string_view reported_branch;
  std::string_view rest = output.out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view record = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (record.empty()) continue;
    if (record.starts_with(kOidHeader)) {
      const std::string_view oid = record.substr(kOidHeader.size());
      taken.head = oid == "(initial)" ? std::string() : std::string(oid);
    } else if (record.starts_with(kBranchHeader)) {
      reported_branch = record.substr(kBranchHeader.size());
    } else if (!record.starts_with("# ")) {
      TRY(add_change(repository, record, taken.changes));
    }
  }
  taken.branch = TRY(branch_of(repository, reported_branch));
  taken.staged = util::sha256_hex(TRY(repository.staged_raw(output.out)));
  reading.porcelain = std::move(output.out);
  return reading;
}

Result<Fingerprint> fingerprint(const fs::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return Fingerprint("missing");
    return fail(Error::last_os());
  }
  if (S_ISLNK(info.st_mode)) return symlink_fingerprint(path);
  if (S_ISREG(info.st_mode)) return file_fingerprint(path);
  return fail(non_file(path));
}

Result<Snapshot> snapshot(const Repository& repository) { return TRY(read_worktree(repository)).snapshot; }

}  // namespace corvandel::dot::run_guard
