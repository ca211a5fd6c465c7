// The repository handle on real repositories: the status and its revision
// token, diffs, staging, commits, branches, remotes and worktrees, the
// exact git command lines they run, and the mutation lock.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "core/base/source_control/source_control.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "tests/support/git_fixture.h"

namespace corvandel::source_control {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::git_in;
using corvandel::testing::GitRepo;
using corvandel::testing::RecordingGit;
using corvandel::testing::TempDir;
using Calls = std::vector<std::vector<std::string>>;

Repository open_repo(const fs::path& root) {
  auto repository = Repository::open(root);
  if (!repository) throw std::runtime_error(repository.error().full_message());
  return std::move(*repository);
}

GitStatus status_of(const Repository& repository) {
  auto status = repository.status();
  if (!status) throw std::runtime_error(status.error().full_message());
  return std::move(*status);
}

// A repository without commits, on branch "main".
fs::path empty_repo(const TempDir& dir) {
  fs::path root = dir / "empty";
  fs::create_directories(root);
  git_in(root, {"init", "-q", "-b", "main"});
  git_in(root, {"config", "user.name", "Test"});
  git_in(root, {"config", "user.email", "test@example.invalid"});
  return root;
}

std::vector<std::string> last_call(const RecordingGit& git) {
  Calls calls = git.take_own();
  return calls.empty() ? std::vector<std::string>{"<no call>"} : calls.back();
}

Calls sorted(Calls calls) {
  std::sort(calls.begin(), calls.end());
  return calls;
}

TEST(RepositoryStatus, EmptyRepositoryHasTheKnownToken) {
  TempDir dir;
  Repository repository = open_repo(empty_repo(dir));
  GitStatus status = status_of(repository);
  EXPECT_EQ(status.head, "(initial)");
  EXPECT_EQ(status.branch, "main");
  EXPECT_EQ(status.root, repository.root().string());
  EXPECT_TRUE(status.available);
  EXPECT_TRUE(status.remotes.empty());
  EXPECT_TRUE(status.remote_urls.empty());
  EXPECT_TRUE(status.branches.empty());
  EXPECT_EQ(status.revision, "3d941c8600610760");
}

TEST(RepositoryStatus, RunsItsFourCommandsAndTwoPerRemote) {
  GitRepo repo;
  repo.git({"remote", "add", "origin", "https://example.invalid/o/r.git"});
  RecordingGit git;
  Repository repository = open_repo(repo.root());
  git.take();
  status_of(repository);
  const Calls expected = {
      {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"},
      {"config", "--null", "--get-regexp", "^remote\\..*\\.(url|pushurl)$"},
      {"for-each-ref", "--format=%(refname:short)", "--count=500", "refs/heads"},
      {"remote"},
      {"remote", "get-url", "origin"},
      {"remote", "get-url", "--push", "--all", "origin"},
  };
  EXPECT_EQ(sorted(git.take_own()), sorted(expected));
}

// The staged listing is taken from the status where it can be, and must
// then be byte for byte what git lists; renames and conflicts are asked of
// git.
TEST(RepositoryStatus, StagedListingIsWhatGitListsForEveryKindOfEntry) {
  GitRepo repo;
  for (const char* name : {"b.txt", "c.sh", "d.txt", "e.txt", "moved.txt"}) repo.write(name, std::string(name) + "\n");
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "more"});
  const std::vector<std::string> listing = {"diff", "--cached", "--raw", "--no-abbrev", "--no-renames", "-z"};
  const std::vector<std::string> status = {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"};
  RecordingGit git;
  Repository repository = open_repo(repo.root());
  auto staged_raw = [&](const std::vector<std::string>& status_args) {
    auto raw = repository.staged_raw(repo.git(status_args) + '\0');
    if (!raw) throw std::runtime_error(raw.error().full_message());
    return *raw;
  };
  EXPECT_EQ(staged_raw(status), "") << "nothing staged";

  repo.write("tracked.txt", "modified\n");
  repo.git({"add", "tracked.txt"});
  repo.git({"rm", "-q", "--cached", "b.txt"});
  fs::permissions(repo.root() / "c.sh", fs::perms(0755));
  repo.git({"add", "c.sh"});
  fs::remove(repo.root() / "d.txt");
  repo.git({"add", "-A", "d.txt"});
  fs::remove(repo.root() / "e.txt");
  fs::create_symlink("tracked.txt", repo.root() / "e.txt");
  repo.git({"add", "e.txt"});
  repo.write("new dir/new file.txt", "new\n");
  repo.git({"add", "new dir/new file.txt"});
  repo.write("intent.txt", "later\n");
  repo.git({"add", "-N", "intent.txt"});
  repo.write("untracked.txt", "u\n");
  git.take();
  EXPECT_EQ(staged_raw(status), repo.git(listing));
  for (const auto& call : git.take_own()) EXPECT_NE(call.front(), "diff") << "taken from the status alone";

  repo.git({"mv", "moved.txt", "renamed.txt"});
  const std::string with_rename = staged_raw(status);
  EXPECT_EQ(with_rename, repo.git(listing));
  EXPECT_NE(with_rename.find("renamed.txt"), std::string::npos);
  bool asked = false;
  for (const auto& call : git.take_own()) asked = asked || call.front() == "diff";
  EXPECT_TRUE(asked) << "a rename is listed by git";
}

TEST(RepositoryStatus, TokenFollowsHeadBranchStagedContentAndRemotes) {
  GitRepo repo;
  Repository repository = open_repo(repo.root());
  auto token = [&] {
    std::string revision = status_of(repository).revision;
    EXPECT_EQ(revision.size(), 16u);
    EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos) << revision;
    return revision;
  };
  std::set<std::string> seen = {token()};
  const std::string first = *seen.begin();
  repo.write("tracked.txt", "edited\n");
  repo.write("untracked.txt", "new\n");
  EXPECT_EQ(token(), first) << "unstaged and untracked files leave it";
  struct Step {
    std::string name;
    std::vector<std::string> git;
  };
  const std::vector<Step> steps = {
      {"staging", {"add", "tracked.txt"}},
      {"a commit", {"commit", "-q", "-m", "second"}},
      {"a branch switch", {"switch", "-q", "-c", "other"}},
      {"a remote", {"remote", "add", "origin", "https://example.invalid/a.git"}},
      {"a remote URL change", {"remote", "set-url", "origin", "https://example.invalid/b.git"}},
      {"a push URL", {"remote", "set-url", "--add", "--push", "origin", "https://example.invalid/c.git"}},
  };
  for (const Step& step : steps) {
    repo.git(step.git);
    EXPECT_TRUE(seen.insert(token()).second) << step.name << " changes the token";
  }
  EXPECT_EQ(status_of(open_repo(repo.root())).revision, token()) << "the same state, the same token";
}

TEST(RepositoryStatus, RemoteUrlsShownWithoutCredentials) {
  GitRepo repo;
  repo.git({"remote", "add", "origin", "https://user:hunter2@example.invalid/o/r.git"});
  repo.git({"remote", "set-url", "--add", "--push", "origin", "https://user:hunter2@push-a.invalid/r.git"});
  repo.git({"remote", "set-url", "--add", "--push", "origin", "git@push-b.invalid:o/r.git"});
  repo.git({"branch", "feature"});
  GitStatus status = status_of(open_repo(repo.root()));
  EXPECT_EQ(status.remotes, std::vector<std::string>{"origin"});
  ASSERT_EQ(status.remote_urls.count("origin"), 1u);
  EXPECT_EQ(status.remote_urls["origin"].fetch, "https://example.invalid/o/r.git");
  EXPECT_EQ(status.remote_urls["origin"].push, "https://push-a.invalid/r.git\npush-b.invalid:o/r.git");
  EXPECT_EQ(status.branches, (std::vector<std::string>{"feature", "main"}));
}

TEST(RepositoryStatus, RemoteNamesBeginningWithADashAreRefused) {
  GitRepo repo;
  repo.git({"config", "remote.-x.url", "https://example.invalid/r.git"});
  auto status = open_repo(repo.root()).status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Remote names beginning with - are not supported");
}

TEST(FolderStatus, UnavailableFormsAndWhenToOfferInitialisation) {
  GitRepo repo;
  fs::create_directories(repo.dir() / "plain");
  fs::create_directories(repo.root() / "sub");
  struct Case {
    fs::path folder;
    std::string message_start;
    bool can_initialize;
  };
  const std::vector<Case> cases = {
      {repo.dir() / "plain", "Command failed (exit 128): fatal: not a git repository", true},
      {repo.root() / "sub", "Open the repository root in a project window", false},
      {"/", "Choose a project first", false},
      {repo.dir() / "missing", "Project folder is unavailable", false},
  };
  for (const Case& c : cases) {
    auto status = source_control::status(c.folder);
    ASSERT_TRUE(status) << c.folder;
    EXPECT_FALSE(status->available) << c.folder;
    ASSERT_TRUE(status->message) << c.folder;
    EXPECT_TRUE(status->message->starts_with(c.message_start)) << c.folder << ": " << *status->message;
    EXPECT_EQ(status->can_initialize, c.can_initialize) << c.folder;
    EXPECT_EQ(status->root, std::nullopt);
    EXPECT_TRUE(status->branch.empty() && status->head.empty() && status->revision.empty());
  }
  auto open = source_control::status(repo.root());
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->available);
}

TEST(Initialize, OnlyPlainFoldersBecomeRepositoriesOnMain) {
  GitRepo repo;
  fs::create_directories(repo.root() / "inside");
  struct Case {
    fs::path folder;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/", "Choose a project first"},
      {repo.dir() / "missing", "Choose a project first"},
      {repo.root(), "This folder cannot be initialized here; inspect its current Git status"},
      {repo.root() / "inside", "This folder cannot be initialized here; inspect its current Git status"},
  };
  for (const Case& c : cases) {
    auto made = initialize(c.folder);
    ASSERT_FALSE(made) << c.folder;
    EXPECT_EQ(made.error().message(), c.error) << c.folder;
  }
  fs::path plain = repo.dir() / "plain";
  fs::create_directories(plain);
  RecordingGit git;
  ASSERT_TRUE(initialize(plain));
  Calls calls = git.take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"init", "--initial-branch=main", "."}));
  EXPECT_EQ(git_in(plain, {"symbolic-ref", "HEAD"}), "refs/heads/main");
}

TEST(RepositoryDiff, TrackedUntrackedLinkedAndStaleFiles) {
  GitRepo repo;
  repo.write("tracked.txt", "first\nsecond\n");
  repo.write("notes/new file.txt", "alpha\r\nbeta");
  corvandel::testing::write_file(repo.root() / "readonly.txt", "x\n", 0444);
  repo.write("big.txt", std::string(1024 * 1024 + 1, 'a'));
  repo.write("binary.bin", std::string("a\0b", 3));
  fs::create_symlink("tracked.txt", repo.root() / "link");
  Repository repository = open_repo(repo.root());
  auto text_of = [&](const std::string& path, DiffSide side) {
    auto diff = repository.diff(path, side);
    if (!diff) return "error: " + diff.error().message();
    EXPECT_EQ(diff->path, path);
    EXPECT_EQ(diff->side, side);
    return diff->text;
  };
  const std::string untouched = "No textual changes on this side. Refresh to inspect current status.";
  EXPECT_NE(text_of("tracked.txt", DiffSide::Working).find("\n+second"), std::string::npos);
  EXPECT_EQ(text_of("tracked.txt", DiffSide::Staged), untouched);
  EXPECT_EQ(text_of("notes/new file.txt", DiffSide::Working), "New file: notes/new file.txt\n+alpha\n+beta\n");
  EXPECT_EQ(text_of("notes/new file.txt", DiffSide::Staged), untouched);
  EXPECT_EQ(text_of("link", DiffSide::Working), "New symbolic link \u2192 tracked.txt");
  EXPECT_EQ(text_of("readonly.txt", DiffSide::Working), "Preview unavailable: This file is read-only on disk");
  EXPECT_EQ(text_of("big.txt", DiffSide::Working),
            "Preview unavailable: Preview limited to 1 MiB; this file cannot be saved in the editor");
  EXPECT_EQ(text_of("binary.bin", DiffSide::Working), "error: binary file; use Show in the file manager");
  const std::string changed = "error: This file's Git status changed. Refresh and select it again";
  EXPECT_EQ(text_of("unchanged.txt", DiffSide::Working), changed);
  EXPECT_EQ(text_of("notes", DiffSide::Working), changed);
  EXPECT_EQ(text_of("../tracked.txt", DiffSide::Working), "error: Expected a project-relative Git path");
  EXPECT_EQ(text_of(".git/config", DiffSide::Working), "error: Expected a project-relative Git path");
}

TEST(RepositoryLineChanges, StagedUnstagedDeletedUntrackedBinaryAndLinkedFiles) {
  GitRepo repo;
  repo.write("gone.txt", "a\nb\nc\n");
  repo.git({"add", "gone.txt"});
  repo.git({"commit", "-q", "-m", "gone"});
  repo.write("tracked.txt", "changed\nand more\n");
  repo.write("staged.txt", "one\n");
  repo.git({"add", "staged.txt"});
  fs::remove(repo.root() / "gone.txt");
  repo.write("notes/new file.txt", "alpha\r\nbeta");
  repo.write("binary.bin", std::string("a\0b", 3));
  repo.write(".gitignore", "ignored.txt\n");
  repo.write("ignored.txt", "x\n");
  TempDir outside;
  corvandel::testing::write_file(outside / "secret.txt", "1\n2\n");
  fs::create_symlink(outside / "secret.txt", repo.root() / "link");
  fs::create_directories(repo.root() / "sub");
  fs::create_symlink(outside.path(), repo.root() / "sub" / "out");
  auto changes = open_repo(repo.root()).line_changes();
  ASSERT_TRUE(changes) << changes.error().full_message();
  std::set<std::tuple<std::string, std::optional<std::uint64_t>, std::optional<std::uint64_t>>> seen;
  for (const LineChange& change : changes->files) seen.emplace(change.path, change.added, change.removed);
  const std::optional<std::uint64_t> none;
  EXPECT_EQ(seen, (decltype(seen){
                      {".gitignore", 1, 0},
                      {"binary.bin", none, none},
                      {"gone.txt", 0, 3},
                      {"link", none, none},
                      {"notes/new file.txt", 2, 0},
                      {"staged.txt", 1, 0},
                      {"sub/out", none, none},
                      {"tracked.txt", 2, 1},
                  }));

  TempDir dir;
  fs::path fresh = empty_repo(dir);
  corvandel::testing::write_file(fresh / "first.txt", "x\ny\n");
  git_in(fresh, {"add", "first.txt"});
  auto first = open_repo(fresh).line_changes();
  ASSERT_TRUE(first) << first.error().full_message();
  EXPECT_EQ(first->files, (std::vector<LineChange>{{"first.txt", 2, 0}}));
}

TEST(RepositoryStage, CommandsBeforeAndAfterTheFirstCommitAndForRenames) {
  TempDir dir;
  fs::path root = empty_repo(dir);
  corvandel::testing::write_file(root / "a.txt", "a\n");
  RecordingGit git;
  Repository fresh = open_repo(root);
  ASSERT_TRUE(fresh.stage("a.txt", true));
  EXPECT_EQ(last_call(git), (std::vector<std::string>{"add", "--", "a.txt"}));
  ASSERT_TRUE(fresh.stage("a.txt", false));
  EXPECT_EQ(last_call(git),
            (std::vector<std::string>{"rm", "--cached", "-f", "--ignore-unmatch", "--", "a.txt"}));
  EXPECT_EQ(status_of(fresh).changes.at(0).index, "?");

  GitRepo repo;
  repo.git({"mv", "tracked.txt", "moved.txt"});
  Repository repository = open_repo(repo.root());
  git.take();
  ASSERT_TRUE(repository.stage("moved.txt", false));
  EXPECT_EQ(last_call(git),
            (std::vector<std::string>{"restore", "--staged", "--", "moved.txt", "tracked.txt"}));
  auto stale = repository.stage("moved.txt", true);
  ASSERT_TRUE(stale) << stale.error().message();  // now untracked
  auto gone = repository.stage("nothing-here.txt", true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "This file's Git status changed. Refresh and select it again");
}

TEST(RepositoryCommit, RefusesBadMessagesStaleTokensConflictsAndEmptyIndexes) {
  GitRepo repo;
  RecordingGit git;
  Repository repository = open_repo(repo.root());
  const std::string token = status_of(repository).revision;
  git.take();
  const std::string bad_message = "Enter a commit message of at most 8192 bytes";
  for (const std::string& message : {std::string(8193, 'm'), std::string(" \n\t "), std::string("a\0b", 3)}) {
    auto refused = repository.commit(message, token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), bad_message);
  }
  EXPECT_TRUE(git.take().empty()) << "refused before any git run";

  repo.write("untracked.txt", "u\n");
  auto only_untracked = repository.commit("message", status_of(repository).revision);
  ASSERT_FALSE(only_untracked);
  EXPECT_EQ(only_untracked.error().message(), "Stage changes before committing");

  repo.git({"add", "untracked.txt"});
  auto stale = repository.commit("message", token);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "The staged changes or HEAD changed since review. Refresh and review the commit again");
  for (const auto& call : git.take_own()) EXPECT_NE(call.front(), "commit");

  auto made = repository.commit(std::string(8192, 'm'), status_of(repository).revision);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, repo.head());
}

TEST(RepositoryCommit, UnmergedPathsBlockTheCommit) {
  GitRepo repo;
  repo.git({"switch", "-q", "-c", "side"});
  repo.write("tracked.txt", "side\n");
  repo.git({"commit", "-q", "-am", "side"});
  repo.git({"switch", "-q", "main"});
  repo.write("tracked.txt", "main\n");
  repo.git({"commit", "-q", "-am", "main"});
  util::Command merge("git");
  merge.args({"merge", "-q", "side"}).current_dir(repo.root()).stdout_mode(util::Stdio::Null).stderr_mode(util::Stdio::Null);
  (void)util::spawn(merge)->wait();
  Repository repository = open_repo(repo.root());
  GitStatus status = status_of(repository);
  ASSERT_EQ(status.changes.size(), 1u);
  EXPECT_TRUE(status.changes[0].conflict);
  auto refused = repository.commit("merge", status.revision);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Resolve and stage merge conflicts before committing");
}

TEST(RepositoryCommit, TwoCommitsWithOneTokenLandOnce) {
  GitRepo repo;
  const std::string base = repo.head();
  repo.write("a.txt", "a\n");
  repo.git({"add", "a.txt"});
  Repository repository = open_repo(repo.root());
  const std::string token = status_of(repository).revision;
  Result<std::string> results[2] = {fail("not run"), fail("not run")};
  std::thread first([&] { results[0] = open_repo(repo.root()).commit("one", token); });
  std::thread second([&] { results[1] = repository.commit("two", token); });
  first.join();
  second.join();
  const int landed = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
  ASSERT_EQ(landed, 1);
  const auto& refused = results[0] ? results[1] : results[0];
  EXPECT_EQ(refused.error().message(),
            "The staged changes or HEAD changed since review. Refresh and review the commit again");
  EXPECT_EQ(repo.git({"rev-parse", "HEAD~1"}), base) << "exactly one new commit";
}

TEST(RepositoryBranch, NamesCheckedBeforeGitThenByGit) {
  GitRepo repo;
  RecordingGit git;
  Repository repository = open_repo(repo.root());
  git.take();
  for (const std::string& name : {std::string("-x"), std::string("@x"), std::string(), std::string(201, 'b'),
                                  std::string("a\tb"), std::string("a\x7f"), std::string("a\xc2\x85")}) {
    auto refused = repository.branch(name, true);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(), "Enter a valid branch name") << name;
  }
  EXPECT_TRUE(git.take().empty());
  const std::string longest(200, 'b');
  ASSERT_TRUE(repository.validate_branch(longest));
  EXPECT_EQ(git.take_own(), (Calls{{"check-ref-format", "--branch", longest}}));
  auto by_git = repository.branch("a..b", true);
  ASSERT_FALSE(by_git);
  EXPECT_TRUE(by_git.error().message().starts_with("Command failed (exit ")) << by_git.error().message();
  ASSERT_TRUE(repository.branch("feature", true));
  EXPECT_EQ(last_call(git), (std::vector<std::string>{"switch", "-c", "feature"}));
  ASSERT_TRUE(repository.branch("main", false));
  EXPECT_EQ(last_call(git), (std::vector<std::string>{"switch", "--", "main"}));
  EXPECT_EQ(status_of(repository).branch, "main");
}

TEST(RepositoryNetwork, FetchPushAndPullWithAConfiguredRemote) {
  GitRepo repo;
  fs::path bare = repo.dir() / "remote.git";
  git_in(repo.dir().path(), {"init", "-q", "--bare", bare.string()});
  repo.git({"remote", "add", "origin", bare.string()});
  RecordingGit git;
  Repository repository = open_repo(repo.root());
  auto token = [&] { return status_of(repository).revision; };

  auto unknown = repository.network(NetworkOperation::Fetch, "elsewhere", token());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Choose a configured remote");
  auto stale = repository.network(NetworkOperation::Fetch, "origin", "0000000000000000");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "The branch, staged changes, or remote configuration changed. Refresh before syncing");
  git.take();

  ASSERT_TRUE(repository.network(NetworkOperation::Push, "origin", token()));
  EXPECT_EQ(last_call(git), (std::vector<std::string>{"push", "--set-upstream", "origin", "main"}));
  EXPECT_EQ(status_of(repository).upstream, "origin/main");
  ASSERT_TRUE(repository.network(NetworkOperation::Fetch, "origin", token()));
  EXPECT_EQ(last_call(git), (std::vector<std::string>{"fetch", "--prune", "origin"}));
  auto pulled = repository.network(NetworkOperation::Pull, "origin", token());
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(last_call(git), (std::vector<std::string>{"pull", "--ff-only", "--no-rebase", "origin", "main"}));

  repo.git({"switch", "-q", "--detach"});
  auto detached = repository.network(NetworkOperation::Pull, "origin", token());
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message(), "Switch to a branch before pushing or pulling");
}

TEST(RepositoryWorktrees, CreatedOnFreshBranchesAndListed) {
  GitRepo repo;
  RecordingGit git;
  Repository repository = open_repo(repo.root());
  const std::string base = repo.head();
  fs::path storage = repo.dir() / "trees";
  git.take();
  for (const std::string& bad : {base.substr(1), "g" + base.substr(1)}) {
    auto refused = repository.worktree_at("task/one", storage, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Worktree baseline must be a full commit identity");
  }
  EXPECT_TRUE(git.take().empty());
  fs::create_directories(repo.dir() / "real");
  fs::create_directory_symlink(repo.dir() / "real", repo.dir() / "linked");
  auto linked = repository.worktree_at("task/one", repo.dir() / "linked", base);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "Worktree storage must be a real directory");

  auto one = repository.worktree_at("task/one", storage, base);
  ASSERT_TRUE(one) << one.error().message();
  auto two = repository.worktree_at("task/two", storage, util::ascii_upper(base));
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_NE(*one, *two);
  EXPECT_EQ(one->parent_path(), fs::canonical(storage));
  EXPECT_TRUE(util::is_uuid(one->filename().string()));
  const Calls calls = git.take_own();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      std::vector<std::string>{"worktree", "add", "-b", "task/one", one->string(), base}),
            calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), std::vector<std::string>{"rev-parse", "--verify", base + "^{commit}"}),
            calls.end());

  repo.git({"worktree", "lock", two->string()});
  repo.git({"worktree", "add", "-q", "--detach", (repo.dir() / "detached").string()});
  repo.git({"worktree", "lock", "--reason", "kept for review", (repo.dir() / "detached").string()});
  auto listed = repository.worktrees();
  ASSERT_TRUE(listed) << listed.error().message();
  // The main worktree first, the others in git's own order.
  std::vector<WorktreeInfo> expected = {
      {repo.root().string(), "main", false},
      {one->string(), "task/one", false},
      {two->string(), "task/two", true},
      {fs::canonical(repo.dir() / "detached").string(), std::nullopt, true},
  };
  auto by_path = [](const WorktreeInfo& a, const WorktreeInfo& b) { return a.path < b.path; };
  ASSERT_FALSE(listed->empty());
  std::sort(listed->begin() + 1, listed->end(), by_path);
  std::sort(expected.begin() + 1, expected.end(), by_path);
  EXPECT_EQ(*listed, expected);
  EXPECT_EQ(last_call(git), (std::vector<std::string>{"worktree", "list", "--porcelain", "-z"}));
}

TEST(RepositoryMutations, MalformedStatusOutputChangesNothing) {
  GitRepo repo;
  repo.write("tracked.txt", "edited\n");
  repo.git({"add", "tracked.txt"});
  const std::string token = status_of(open_repo(repo.root())).revision;
  const std::string head = repo.head();
  const std::string index = repo.git({"diff", "--cached", "--name-only"});
  TempDir bin;
  const std::string real = util::search_path_list("git", std::getenv("PATH"))->string();
  corvandel::testing::write_script(bin / "git", "case \" $* \" in *\" status --porcelain=v2 \"*) printf '! odd\\0'; exit 0;; esac\n"
                                     "exec '" + real + "' \"$@\"\n");
  corvandel::testing::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  Repository repository = open_repo(repo.root());
  auto committed = repository.commit("message", token);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message(), "Unsupported Git status record");
  auto unstaged = repository.stage("tracked.txt", false);
  ASSERT_FALSE(unstaged);
  EXPECT_EQ(unstaged.error().message(), "Unsupported Git status record");
  EXPECT_EQ(repo.head(), head);
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), index);
}

TEST(MutationLock, OneLockPerRootWhileHeld) {
  auto a = mutation_lock("/srv/one");
  auto b = mutation_lock("/srv//one");
  EXPECT_EQ(a, b) << "paths compared component by component";
  EXPECT_NE(a, mutation_lock("/srv/two"));
  std::weak_ptr<std::mutex> watched = a;
  a.reset();
  b.reset();
  EXPECT_TRUE(watched.expired()) << "the table holds no strong reference";
  auto fresh = mutation_lock("/srv/one");
  EXPECT_EQ(fresh.use_count(), 1);
}

TEST(Repository, OutputOverTheCapFails) {
  GitRepo repo;
  auto big = open_repo(repo.root()).run_git({"-c", "alias.big=!head -c 3000000 /dev/zero", "big"}, 30);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "Command output exceeded 2048 KiB; narrow the request");
}

}  // namespace
}  // namespace corvandel::source_control
