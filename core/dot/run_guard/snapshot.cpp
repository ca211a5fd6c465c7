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
#include "core/base/util/run_together.h"
#include "core/base/util/text.h"
#include "core/dot/run_guard/run_guard.h"

namespace corvandel::dot::run_guard {

namespace {

namespace fs = std::filesystem;
using source_control::Repository;

constexpr unsigned kRefSecs = 10;
constexpr unsigned kStatusSecs = 30;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kBranchPrefix = "refs/heads/";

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

Result<std::string> head_of(const Repository& repository) {
  auto output = TRY(repository.run_git({"rev-parse", "--verify", "--quiet", "HEAD"}, kRefSecs));
  // 1: the branch has no commit yet.
  if (output.code != 0 && output.code != 1) return fail("cannot inspect task HEAD");
  return output.text();
}

Result<std::string> branch_of(const Repository& repository) {
  auto output = TRY(repository.run_git({"symbolic-ref", "--quiet", "HEAD"}, kRefSecs));
  std::string branch = output.text();
  if (output.code != 0 || !branch.starts_with(kBranchPrefix) || branch.size() == kBranchPrefix.size()) {
    return fail("task is not on a branch; review the worktree");
  }
  return branch;
}

Result<std::map<std::string, Change>> changes_of(const Repository& repository) {
  auto output = TRY(TRY(repository.run_git(
                            {"status", "--porcelain=v1", "-z", "--no-renames", "--untracked-files=all"}, kStatusSecs))
                        .checked());
  std::map<std::string, Change> changes;
  std::string_view rest = output.out;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (entry.empty()) continue;
    if (entry.size() < 4 || entry[2] != ' ' || !util::is_valid_utf8(entry.substr(0, 2))) {
      return fail("cannot parse Git status safely");
    }
    std::string path(entry.substr(3));
    if (!util::is_valid_utf8(path)) return fail("cannot safely commit a non-UTF-8 path");
    Fingerprint print = TRY(fingerprint(repository.root() / path));
    if (!changes.emplace(path, Change{std::string(entry.substr(0, 2)), std::move(print)}).second) {
      return fail("duplicate Git status path");
    }
  }
  return changes;
}

Result<std::string> staged_digest(const Repository& repository) {
  auto output = TRY(TRY(repository.run_git({"diff", "--cached", "--raw", "--no-abbrev", "--no-renames",
                                            "--no-ext-diff", "--no-textconv", "-z"},
                                           kStatusSecs))
                        .checked());
  return util::sha256_hex(output.out);
}

}  // namespace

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

Result<Snapshot> snapshot(const Repository& repository) {
  // The four reads change nothing, so they run at once; the first failure
  // in the order they would run one after the other is the one reported.
  Result<std::string> head = fail("HEAD was not read");
  Result<std::string> branch = fail("the branch was not read");
  Result<std::map<std::string, Change>> changes = fail("the status was not read");
  Result<std::string> staged = fail("the index was not read");
  util::run_together("commit-guard", {[&] { head = head_of(repository); },
                                      [&] { branch = branch_of(repository); },
                                      [&] { staged = staged_digest(repository); },
                                      [&] { changes = changes_of(repository); }});
  Snapshot taken;
  taken.head = TRY(std::move(head));
  taken.branch = TRY(std::move(branch));
  taken.changes = TRY(std::move(changes));
  taken.staged = TRY(std::move(staged));
  return taken;
}

}  // namespace corvandel::dot::run_guard
