// One recorded checkout: whether it is still the one that was made, what
// changed in it, whether it holds anything, and committing what was staged
// there.
#include <sys/stat.h>

#include <system_error>

#include "core/base/source_control/source_control.h"
#include "core/base/util/text.h"
#include "core/workspace/task_worktrees/task_worktrees.h"

namespace corvandel::task_worktrees {

namespace fs = std::filesystem;
using source_control::Repository;

namespace {

// Each TRY passes on a different failure, the inner one that git could not be run and the outer
// one what checked() reports, so callers get text only from a run that passed both.
Result<std::string> checked_text(const Repository& repository, const std::vector<std::string>& args, unsigned secs) {
  return TRY(TRY(repository.run_git(args, secs)).checked()).text();
}

// The two lengths are those of SHA-1 and SHA-256 ids in hex. Lengths in between pass too, but a
// name such as "HEAD" or anything starting with "-" does not.
bool is_commit_id(std::string_view text) {
  if (text.size() < 40 || text.size() > 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

Result<fs::path> retained(const TaskWorktree& record) {
  if (record.status == "archived") return fail("This task worktree is archived; its branch was retained");
  if (!record.worktree) return fail("Worktree setup did not create a checkout");
  const fs::path& checkout = *record.worktree;
  struct stat info;
  // lstat describes the entry itself, not what it points to; with stat, a link put in the
  // checkout's place would go unnoticed below.
  if (::lstat(checkout.c_str(), &info) != 0) return fail(Error::last_os());
  std::error_code ec;
  fs::path canonical = fs::canonical(checkout, ec);
  if (ec) return fail(Error::os(ec.value()));
  // The second test also catches a link higher up in the path, so the recorded path has to be
  // canonical already.
  if (S_ISLNK(info.st_mode) || canonical != checkout) return fail("Worktree location changed");
  auto project = TRY(Repository::open(record.workspace));
  auto tree = TRY(Repository::open(checkout));
  // Another repository may by now sit at the same path. Linked worktrees share the project's
  // common git directory, which a separate clone does not.
  if (TRY(repository_identity(project)) != TRY(repository_identity(tree))) {
    return fail("Worktree repository identity changed");
  }
  for (const source_control::WorktreeInfo& entry : TRY(project.worktrees())) {
    if (fs::path(entry.path) != checkout) continue;
    if (entry.locked || entry.branch != record.branch) return fail("Worktree is locked or its branch changed");
    return checkout;
  }
  return fail("The checkout is no longer a worktree of its original repository");
}

Result<std::string> changes(const TaskWorktree& record) {
  // Called for its checks alone; once it passes, record.worktree is known to be set and may be
  // dereferenced.
  TRY(retained(record));
  // The id goes to git diff ahead of the "--", where text beginning with a dash would be read as
  // an option.
  if (!is_commit_id(record.base_head)) return fail("Recorded starting commit is invalid");
  auto checkout = TRY(Repository::open(*record.worktree));
  const std::string status = TRY(checked_text(checkout, {"status", "--short", "--untracked-files=all"}, 15));
  // Given one commit, git diff compares it with the working tree, so later commits and uncommitted
  // edits show up together.
  const std::string diff =
      TRY(checked_text(checkout, {"diff", "--no-color", record.base_head, "--"}, 15));
  return "Branch: " + record.branch + "\nStarting commit: " + record.base_head + "\n\nCurrent checkout status:\n" +
         status +
         "\n\nChanges since task preparation (including local commits and tracked working changes):\n" + diff +
         "\n\nUntracked file contents can be inspected from the project files. Commit, push and draft PR publication "
         "require their separate explicit actions.";
}

Result<bool> has_leftovers(const fs::path& checkout) {
  auto repository = TRY(Repository::open(checkout));
  auto output = TRY(TRY(repository.run_git(
                            {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignored"}, 15))
                        .checked());
  // Git prints nothing for a checkout without changes, so a single byte of output is enough to
  // answer.
  return !output.out.empty();
}

Result<bool> commit_staged(const fs::path& checkout, std::string_view message, std::string_view reviewed_revision) {
  return commit_staged(TRY(Repository::open(checkout)), message, reviewed_revision);
}

Result<bool> commit_staged(const Repository& checkout, std::string_view message, std::string_view reviewed_revision) {
  // With --quiet the exit code is the answer: 0 for nothing staged, 1 for something staged,
  // anything else an error. That is why checked() is not applied here.
  auto staged = TRY(checkout.run_git({"diff", "--cached", "--quiet"}, 15));
  if (staged.code == 0) return false;
  if (staged.code != 1) return fail("could not inspect staged task changes");
  // Taken before the commit's own check of the reviewed revision: an index
  // changed after that check makes the committed tree differ from this one.
  const std::string staged_tree = TRY(checked_text(checkout, {"write-tree"}, 30));
  const std::optional<source_control::Commit> made = TRY(checkout.commit_reviewed(message, reviewed_revision));
  if (!made) return false;
  // The commit exists by now, so a mismatch is reported but nothing is rolled back.
  TRY(ensure_committed_tree_matches(staged_tree, made->tree));
  return true;
}

Result<void> ensure_committed_tree_matches(std::string_view staged_tree, std::string_view committed_tree) {
  if (staged_tree != committed_tree) {
    return fail(
        "a commit hook changed the verified index; review the preserved commit and worktree before publishing");
  }
  return {};
}

}  // namespace corvandel::task_worktrees
