// Changing a repository: each mutation checks its arguments, then holds the
// repository's lock across every git run and status read it makes, so that
// within this process mutations of one repository run one at a time and
// each acts on the state it checked.
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/base/redact/redact.h"
#include "core/base/source_control/internal.h"
#include "core/base/source_control/source_control.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"

namespace corvandel::source_control {

namespace fs = std::filesystem;

namespace {

// Time limits in seconds for single git runs, graded by the work: quick reads, listings, index and
// branch changes, a worktree checkout, then commits and network traffic.
constexpr unsigned kQuickSecs = 10;
constexpr unsigned kListSecs = 15;
constexpr unsigned kIndexSecs = 30;
constexpr unsigned kWorktreeSecs = 60;
constexpr unsigned kLongSecs = 90;
// Counted in bytes, not characters. The error text of check_commit_message spells the number out,
// so the two must change together.
constexpr std::size_t kMaxMessageBytes = 8192;
constexpr std::size_t kMaxBranchBytes = 200;

using Guard = std::lock_guard<std::mutex>;

// The lengths are those of a SHA-1 (40) and a SHA-256 (64) id in hex. Abbreviated ids, branch
// names and "HEAD" fail, and since a dash is no hex digit the result can't be read by git as an
// option.
bool is_full_commit_id(std::string_view base) {
  if (base.size() != 40 && base.size() != 64) return false;
  for (char c : base) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool is_blank(std::string_view text) { return util::trim_unicode(text).empty(); }

// The listed remote when the name is one of them and safe to hand to git.
bool is_configured_remote(const GitStatus& status, std::string_view remote) {
  // Checked even for a name that is listed: git would take a leading dash for an option.
  if (remote.starts_with('-') || util::has_control_character(remote)) return false;
  for (const std::string& name : status.remotes) {
    if (name == remote) return true;
  }
  return false;
}

// The caller has already checked the remote, and for pull and push the branch. Pull moves only by
// fast-forward, so diverged histories fail instead of producing a merge, and --no-rebase overrides
// a configured rebase. Push also records the remote branch as upstream. Fetch ignores `branch`.
std::vector<std::string> network_args(NetworkOperation operation, std::string_view remote, const std::string& branch) {
  switch (operation) {
    case NetworkOperation::Fetch: return {"fetch", "--prune", std::string(remote)};
    case NetworkOperation::Pull: return {"pull", "--ff-only", "--no-rebase", std::string(remote), branch};
    case NetworkOperation::Push: return {"push", "--set-upstream", std::string(remote), branch};
  }
  return {};
}

Result<void> check_commit_message(std::string_view message) {
  // A NUL would end the argument early when it is handed to a process, cutting the message short.
  // A message of 8192 bytes passes, one of 8193 doesn't.
  if (message.size() > kMaxMessageBytes || is_blank(message) || message.find('\0') != std::string_view::npos) {
    return fail("Enter a commit message of at most 8192 bytes");
  }
  return {};
}

// The status still has the reviewed revision and no conflict.
Result<void> check_reviewed(const GitStatus& current, std::string_view expected_revision) {
  if (current.revision != expected_revision) {
    return fail("The staged changes or HEAD changed since review. Refresh and review the commit again");
  }
  for (const GitChange& change : current.changes) {
    if (change.conflict) return fail("Resolve and stage merge conflicts before committing");
  }
  return {};
}

bool has_staged(const GitStatus& current) {
  return std::any_of(current.changes.begin(), current.changes.end(),
                     [](const GitChange& change) { return change.index != "." && change.index != "?"; });
}

// A locked entry: "locked" alone or with a reason.
bool is_locked_record(std::string_view record) { return record == "locked" || record.starts_with("locked "); }

}  // namespace

// Gives every caller with the same root the same mutex while at least one of them holds it. The
// table keeps only weak pointers, so a caller must keep the returned pointer for as long as the
// mutex is locked. Expired entries are swept on each call, which keeps the table from growing with
// every root ever seen.
std::shared_ptr<std::mutex> mutation_lock(const fs::path& root) {
  static std::mutex table_lock;
  static std::map<fs::path, std::weak_ptr<std::mutex>> table;
  Guard guard(table_lock);
  std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
  if (auto found = table.find(root); found != table.end()) {
    // The last owner may let go between the sweep and this line, since table_lock doesn't cover
    // releases. lock() then gives null, and a new mutex takes the entry's place below.
    if (auto lock = found->second.lock()) return lock;
  }
  auto lock = std::make_shared<std::mutex>();
  table[root] = lock;
  return lock;
}

Result<void> Repository::validate_branch(std::string_view name) const {
  // A leading dash would look like an option, and a leading "@" covers forms such as "@{-1}",
  // which check-ref-format --branch would expand to another branch instead of refusing.
  if (name.empty() || name.size() > kMaxBranchBytes || name.starts_with('-') || name.starts_with('@') ||
      util::has_control_character(name)) {
    return fail("Enter a valid branch name");
  }
  // Leaves the remaining naming rules to git, which for example refuses "a..b".
  TRY(checked_git({"check-ref-format", "--branch", std::string(name)}, kQuickSecs));
  return {};
}

Result<void> Repository::stage(std::string_view path, bool staged) const {
  TRY(validate_path(path));
  // The pointer is declared before the guard so that it is destroyed after it; the mutex must
  // still exist when the guard unlocks. The other mutations follow the same order.
  auto lock = mutation_lock(root_);
  Guard guard(*lock);
  GitStatus current = TRY(status());
  const GitChange* change = nullptr;
  for (const GitChange& candidate : current.changes) {
    // The path must appear in a status read under the lock, so a stale selection is refused.
    // Entries that are not actionable have a path that isn't valid UTF-8, and their shown text
    // doesn't name the real file.
    if (candidate.actionable && candidate.path == path) {
      change = &candidate;
      break;
    }
  }
  if (change == nullptr) return fail("This file's Git status changed. Refresh and select it again");
  std::vector<std::string> args;
  if (staged) {
    args = {"add"};
  } else if (current.head == "(initial)") {
    // Before the first commit there is no HEAD to restore the index from, so the entry is removed
    // from the index instead. --cached leaves the file on disk, and --ignore-unmatch lets a path
    // that is not in the index pass.
    args = {"rm", "--cached", "-f", "--ignore-unmatch"};
  } else {
    args = {"restore", "--staged"};
  }
  // Everything after "--" is a path, even when it begins with a dash.
  args.push_back("--");
  args.emplace_back(path);
  // A rename is two index changes, the new path added and the old one deleted. Restoring the new
  // path alone would leave the deletion staged.
  if (change->original_path) {
    TRY(validate_path(*change->original_path));
    args.push_back(*change->original_path);
  }
  TRY(checked_change(args, kIndexSecs));
  return {};
}

Result<std::string> Repository::commit(std::string_view message, std::string_view expected_revision) const {
  TRY(check_commit_message(message));
  auto lock = mutation_lock(root_);
  Guard guard(*lock);
  const GitStatus current = TRY(tracked_status());
  // The revision is compared before the staged check, so a stale review is reported as such even
  // when nothing is staged any more.
  TRY(check_reviewed(current, expected_revision));
  if (!has_staged(current)) return fail("Stage changes before committing");
  return TRY(commit_index(message)).id;
}

Result<std::optional<Commit>> Repository::commit_reviewed(std::string_view message,
                                                          std::string_view expected_revision) const {
  TRY(check_commit_message(message));
  auto lock = mutation_lock(root_);
  Guard guard(*lock);
  const GitStatus current = TRY(tracked_status());
  // Here the staged check comes first: with nothing staged the answer is an empty optional, not an
  // error, even if the revision has moved on.
  if (!has_staged(current)) return std::nullopt;
  TRY(check_reviewed(current, expected_revision));
  return commit_index(message);
}

// Expects the caller to hold the repository's lock and to have checked the message. It can't take
// the lock itself, since a std::mutex must not be locked twice by one thread.
Result<Commit> Repository::commit_index(std::string_view message) const {
  TRY(checked_change({"commit", "-m", std::string(message)}, kLongSecs));
  // One read for both: the new commit and its tree.
  const std::string read = TRY(checked_git({"rev-parse", "HEAD", "HEAD^{tree}"}, kQuickSecs)).text();
  const std::vector<std::string_view> ids = util::split_lines(read);
  // rev-parse prints one line for each argument in order, so the first is the commit and the
  // second its tree. The commit has already been made at this point; a failure here doesn't undo
  // it.
  if (ids.size() != 2) return fail("Could not read the new commit");
  return Commit{std::string(ids[0]), std::string(ids[1])};
}

Result<void> Repository::branch(std::string_view name, bool create) const {
  TRY(validate_branch(name));
  auto lock = mutation_lock(root_);
  Guard guard(*lock);
  if (create) {
    // Creates the branch at the current HEAD and moves to it; git fails if the name is already
    // taken.
    TRY(checked_change({"switch", "-c", std::string(name)}, kIndexSecs));
  } else {
    TRY(checked_change({"switch", "--", std::string(name)}, kIndexSecs));
  }
  return {};
}

Result<std::string> Repository::network(NetworkOperation operation, std::string_view remote,
                                        std::string_view expected_revision) const {
  // The lock stays held during the transfer, so other mutations of this repository wait for it to
  // end or time out.
  auto lock = mutation_lock(root_);
  Guard guard(*lock);
  GitStatus current = TRY(status());
  if (!is_configured_remote(current, remote)) return fail("Choose a configured remote");
  if (current.revision != expected_revision) {
    return fail("The branch, staged changes, or remote configuration changed. Refresh before syncing");
  }
  // Fetch needs no current branch and so works on a detached HEAD. Pull and push name the branch
  // as an argument, and "(detached)" is git's placeholder, not a name.
  if (operation != NetworkOperation::Fetch) {
    if (current.branch == "(detached)") return fail("Switch to a branch before pushing or pulling");
    TRY(validate_branch(current.branch));
  }
  auto output = TRY(checked_change(network_args(operation, remote, current.branch), kLongSecs));
  // Git reports much of a fetch or push on the error stream, so both streams are joined. The text
  // may quote the remote's URL, hence the redaction before it is returned; trimming drops the
  // added line break when one stream is empty.
  const std::string combined = output.text() + "\n" + util::lossy_utf8(output.err);
  return std::string(util::trim_unicode(redact::redact(combined)));
}

Result<fs::path> Repository::worktree_at(std::string_view branch, const fs::path& storage,
                                         std::string_view base) const {
  if (!is_full_commit_id(base)) return fail("Worktree baseline must be a full commit identity");
  TRY(validate_branch(branch));
  auto lock = mutation_lock(root_);
  Guard guard(*lock);
  // The "^{commit}" makes git look the object up. A well-formed id that is absent here, or that
  // names a tree, fails before any folder is created.
  TRY(checked_git({"rev-parse", "--verify", std::string(base) + "^{commit}"}, kQuickSecs));
  std::error_code ec;
  fs::create_directories(storage, ec);
  struct stat info;
  // lstat looks at the last path component itself, so storage that is a link to a folder is
  // refused. `ec` is tested first, so `info` is read only after both calls succeeded.
  if (ec || ::lstat(storage.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail("Worktree storage must be a real directory");
  }
  fs::path real = fs::canonical(storage, ec);
  if (ec) return fail(Error::os(ec.value()));
  fs::path checkout = real / util::new_uuid_v4();
  // worktrees() refuses the whole listing if one path is not UTF-8, so such a path must not be
  // added.
  if (!util::is_valid_utf8(checkout.native())) return fail("Invalid worktree path");
  TRY(checked_change({"worktree", "add", "-b", std::string(branch), checkout.native(), std::string(base)},
                     kWorktreeSecs));
  return checkout;
}

Result<std::vector<WorktreeInfo>> Repository::worktrees() const {
  auto output = TRY(checked_git({"worktree", "list", "--porcelain", "-z"}, kListSecs));
  if (!util::is_valid_utf8(output.out)) return fail(Error::msg("invalid utf-8 sequence").context("Worktree paths must be UTF-8"));
  std::vector<WorktreeInfo> entries;
  // The entry being filled. A "worktree " record closes the previous one and opens the next:
  // "worktree /a", "branch refs/heads/x", "worktree /b" gives /a on x, then /b without a branch.
  std::optional<WorktreeInfo> entry;
  std::string_view rest = output.out;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    std::string_view record = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (record.starts_with("worktree ")) {
      if (entry) entries.push_back(std::move(*entry));
      entry = WorktreeInfo{std::string(record.substr(9)), std::nullopt, false};
    } else if (!entry) {
      continue;
    } else if (record.starts_with("branch refs/heads/")) {
      // 18 is the length of the prefix "branch refs/heads/", as 9 above is that of "worktree ". A
      // detached worktree has no such record, and its branch stays empty.
      entry->branch = std::string(record.substr(18));
    } else if (is_locked_record(record)) {
      entry->locked = true;
    }
  }
  // No record follows the last worktree to close it, so the end of the output does.
  if (entry) entries.push_back(std::move(*entry));
  return entries;
}

}  // namespace corvandel::source_control
