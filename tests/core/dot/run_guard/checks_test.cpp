// The guard's checks on real repositories, in the order a task uses them:
// a new guard, after the agent, after a test, staging and after the
// commit. Every refusal leaves the guard as it was.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/util/digest.h"
#include "tests/core/dot/run_guard/guard_fixture.h"

namespace corvandel::dot::run_guard {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The print an artifact is expected to hold for a file with this content. The path is not part of
// it, so equal contents give equal prints under different names.
std::string file_print(const std::string& content) { return "file:0:" + util::sha256_hex(content); }

// A repository with two tracked files, tracked.txt and other.txt, and a separate folder for step
// scripts. The tests mostly edit the first and leave the second clean, because the guard words its
// refusals differently for files that were already changed and files that were not.
class GuardChecks : public ::testing::Test {
 protected:
  GuardChecks() {
    repo.write("other.txt", "other\n");
    repo.git({"add", "other.txt"});
    repo.git({"commit", "-q", "-m", "other"});
  }

  const fs::path& root() const { return repo.root(); }
  // The script is written to dir and not to the repository, where it would show up as a new file
  // and upset the guard. A failing script ends only this function, as a gtest ASSERT does, and the
  // calling test goes on.
  void sh(const std::string& script) const {
    corvandel::testing::write_script(dir.path() / "step.sh", "cd '" + root().string() + "' && " + script);
    ASSERT_EQ(std::system((dir.path() / "step.sh").c_str()), 0) << script;
  }

  // Back to the committed state on main, for the next case of a table.
  void reset_worktree() const {
    // The switch to main comes first because git will not delete the branch it is on. The -x also
    // removes ignored files, and the branch may be absent, so that failure is swallowed. An empty
    // commit made by a step stays on main, since HEAD is reset to itself; the files are the same
    // with or without it.
    sh("git checkout -q -f main && git reset -q --hard HEAD && git clean -q -f -d -x && "
       "{ git branch -q -D elsewhere 2>/dev/null || true; }");
  }

  struct Refusal {
    std::string step;  // shell text run in the worktree
    std::string expected;
  };
  // Each step, run on a fresh start, makes the check refuse with its
  // message and leave the guard as it was.
  void expect_refusals(const std::vector<Refusal>& cases, const std::function<CommitGuard()>& start,
                       const std::function<Result<void>(CommitGuard&)>& check) const {
    for (const Refusal& c : cases) {
      // The guard is taken before the step runs, so the step counts as something that happened
      // since. Swapping the two would make its result part of the accepted state.
      CommitGuard guard = start();
      const CommitGuard before = guard;
      sh(c.step);
      EXPECT_EQ(refusal(check(guard)), c.expected) << c.step;
      // A refusing check may not leave half an update behind, or a later check would compare
      // against a state nobody accepted.
      EXPECT_EQ(guard, before);
      reset_worktree();
    }
  }

  // The agent edited tracked.txt and created new.txt; the test then wrote
  // out.log.
  CommitGuard tested_guard() const {
    // The order decides who owns a file: what exists by after_agent is the agent's work, what
    // first appears by after_test is an artifact. The result has tracked.txt and new.txt as work
    // and out.log as the only artifact. The files stay on disk until reset_worktree.
    CommitGuard guard = ok(new_guard(root(), {}));
    repo.write("tracked.txt", "edited\n");
    repo.write("new.txt", "new\n");
    ok(after_agent(guard, root()));
    repo.write("out.log", "log\n");
    ok(after_test(guard, root()));
    return guard;
  }

  GitRepo repo;
  TempDir dir;
};

TEST_F(GuardChecks, NewGuardHoldsTheWorktreeAsItIs) {
  repo.write("tracked.txt", "edited\n");
  // The worktree is already dirty here; a new guard takes that as its starting point and does not
  // refuse it.
  CommitGuard guard = ok(new_guard(root(), {}));
  EXPECT_EQ(guard.snapshot, ok(snapshot(open_repo(root()))));
  EXPECT_TRUE(guard.artifacts.empty());
  ok(verify(guard, root()));
}

TEST_F(GuardChecks, CarriedArtifactsAreKeptDroppedOrRefused) {
  repo.write("kept.log", "kept\n");
  repo.write("changed.log", "now\n");
  repo.write("ignored.log", "ignored\n");
  // Hides ignored.log from git status without a .gitignore, which would itself appear as a new
  // file.
  repo.write(".git/info/exclude", "ignored.log\n");
  const Artifact kept{"kept.log", file_print("kept\n")};
  // This file is never written, so it stands for an artifact that was deleted since the last
  // check.
  const Artifact deleted{"deleted.log", file_print("gone\n")};

  EXPECT_EQ(ok(new_guard(root(), {deleted, kept})).artifacts, std::vector<Artifact>{kept});
  // The print is of "before" but the file holds "now", so the carried artifact no longer matches.
  EXPECT_EQ(refusal(new_guard(root(), {kept, {"changed.log", file_print("before\n")}})),
            "test-created file changed.log changed after the check; review the worktree");
  // Vanished artifacts are checked before the kept ones.
  EXPECT_EQ(refusal(new_guard(root(), {{"changed.log", file_print("before\n")}, {"ignored.log", file_print("x")}})),
            "test-created file ignored.log is no longer visible in Git status; review the worktree");
  // A tracked file is never an artifact.
  repo.write("other.txt", "edited\n");
  // The print does match the content this time, so the refusal can only come from the file being
  // tracked.
  EXPECT_EQ(refusal(new_guard(root(), {{"other.txt", file_print("edited\n")}})),
            "test-created file other.txt changed after the check; review the worktree");
}

TEST_F(GuardChecks, VerifyRefusesAnyChange) {
  // One message covers all the cases: content, a new file, the mode, the index, HEAD and the
  // branch. verify does not say which of them differs.
  const std::string changed = "task worktree changed after verification; review it before committing";
  expect_refusals({{"echo more >> tracked.txt", changed},
                   {"echo new > fresh.txt", changed},
                   {"chmod +x other.txt", changed},
                   {"echo x > staged.txt && git add staged.txt", changed},
                   {"git commit -q --allow-empty -m more", changed},
                   {"git checkout -q -b elsewhere", changed}},
                  [&] { return ok(new_guard(root(), {})); },
                  [&](CommitGuard& guard) { return verify(guard, root()); });
  // The same start passes when nothing is done to it, so the refusals above come from the steps
  // and not from what the resets leave behind.
  ok(verify(ok(new_guard(root(), {})), root()));
}

TEST_F(GuardChecks, AfterAgentAcceptsEditsAndStaging) {
  CommitGuard guard = ok(new_guard(root(), {}));
  repo.write("tracked.txt", "edited\n");
  repo.write("src/new.py", "print()\n");
  repo.git({"add", "src/new.py"});
  ok(after_agent(guard, root()));
  // On success after_agent replaces the guard's snapshot with the current state, which the later
  // checks then measure against.
  EXPECT_EQ(guard.snapshot, ok(snapshot(open_repo(root()))));
  // The two characters are git's index and worktree columns: added to the index, no further change
  // on disk.
  EXPECT_EQ(guard.snapshot.changes.at("src/new.py").status, "A ");
}

TEST_F(GuardChecks, AfterAgentRefusals) {
  // The start is a clean worktree, so whatever a step leaves is put down to the agent. A
  // suspicious name is refused whether the file is untracked or staged.
  expect_refusals(
      {
          {"git commit -q --allow-empty -m sneaky", "agent changed task HEAD; review the worktree"},
          {"git checkout -q -b elsewhere", "agent changed task branch; review the worktree"},
          {"mkdir -p test-results && echo '<x/>' > test-results/unit.xml",
           "agent created a likely test artifact test-results/unit.xml; review the worktree before committing"},
          {"echo '<x/>' > junit.xml && git add junit.xml",
           "agent created a likely test artifact junit.xml; review the worktree before committing"},
          // Only the first in byte order is named.
          {"touch b.pyc a.pyc", "agent created a likely test artifact a.pyc; review the worktree before committing"},
      },
      [&] { return ok(new_guard(root(), {})); }, [&](CommitGuard& guard) { return after_agent(guard, root()); });
}

TEST(LikelyTestArtifact, ByNameExtensionAndFolder) {
  // Pairs that mark the edges of the rules. Extensions ignore case (B.PYO, unit.XML), but .pyc
  // needs a name before the dot. Folder names do heed case, so Coverage and Test-Results do not
  // count. junit.xml counts at the root and not under reports, while coverage-final.json needs a
  // coverage folder somewhere above it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.pyc", true},
      {"pkg/__pycache__/B.PYO", true},
      {".pyc", false},
      {"a.pyc.txt", false},
      {".coverage", true},
      {"sub/.coverage.host.123", true},
      {".coveragerc", false},
      {"lcov.info", true},
      {"web/lcov.info", true},
      {"junit.xml", true},
      {"reports/junit.xml", false},
      {"coverage/coverage-final.json", true},
      {"web/coverage/unit/coverage-final.json", true},
      {"coverage-final.json", false},
      {"Coverage/coverage-final.json", false},
      {"test-results/unit.XML", true},
      {"a/test-results/b/c.xml", true},
      {"test-results.xml", false},
      {"test-results/unit.json", false},
      {"Test-Results/unit.xml", false},
      {"src/main.py", false},
  };
  for (const auto& [path, likely] : cases) EXPECT_EQ(is_likely_test_artifact(path), likely) << path;
}

TEST_F(GuardChecks, TestCreatedFilesBecomeArtifacts) {
  CommitGuard guard = ok(new_guard(root(), {}));
  repo.write("tracked.txt", "edited\n");
  ok(after_agent(guard, root()));
  repo.write("test-results/unit.xml", "<ok/>");
  repo.write("out.log", "log\n");
  ok(after_test(guard, root()));
  // In path order, not in the order of writing: test-results/unit.xml was created first but comes
  // second.
  const std::vector<Artifact> expected = {{"out.log", file_print("log\n")},
                                          {"test-results/unit.xml", file_print("<ok/>")}};
  EXPECT_EQ(guard.artifacts, expected);
  EXPECT_EQ(guard.snapshot, ok(snapshot(open_repo(root()))));

  // A second run may rewrite its own artifact; the agent may not.
  repo.write("out.log", "second run\n");
  // The file differs from its stored print, yet after_test accepts that for an artifact and stores
  // the new print. The refusal below is measured against "second run" and not against "log".
  ok(after_test(guard, root()));
  EXPECT_EQ(guard.artifacts.front(), (Artifact{"out.log", file_print("second run\n")}));
  repo.write("out.log", "agent\n");
  const CommitGuard before = guard;
  EXPECT_EQ(refusal(after_agent(guard, root())),
            "test-created file out.log changed after the check; review the worktree");
  EXPECT_EQ(guard, before);
}

TEST_F(GuardChecks, AfterTestRefusals) {
  // From tested_guard, tracked.txt and new.txt are work already in the guard and are refused as an
  // "existing file", whereas other.txt was clean and is refused as a "tracked file". An artifact's
  // content may change here, but putting it in the index may not, and neither may staging the
  // agent's own new.txt.
  expect_refusals(
      {
          {"echo again >> tracked.txt", "test changed existing file tracked.txt; review the worktree"},
          {"chmod +x tracked.txt", "test changed existing file tracked.txt; review the worktree"},
          {"rm new.txt", "test changed existing file new.txt; review the worktree"},
          {"echo edited > other.txt", "test changed tracked file other.txt; review the worktree"},
          {"git add new.txt", "test changed the Git index; review the worktree"},
          {"git add out.log", "test changed the Git index; review the worktree"},
          {"git commit -q --allow-empty -m sneaky", "test changed task HEAD; review the worktree"},
          {"git checkout -q -b elsewhere", "test changed task branch; review the worktree"},
          // An intent to add leaves the staged listing as it was.
          {"git add -N out.log", "test changed index for out.log"},
          {"echo x > later.log && git add -N later.log", "test changed tracked file later.log; review the worktree"},
      },
      [&] { return tested_guard(); }, [&](CommitGuard& guard) { return after_test(guard, root()); });
}

TEST_F(GuardChecks, DeletedArtifactsAreDroppedAndIgnoredOnesRefused) {
  CommitGuard guard = tested_guard();
  fs::remove(root() / "out.log");
  // Deleting an artifact is allowed between the runs: after_agent drops it without complaint, and
  // so does after_test further down.
  ok(after_agent(guard, root()));
  EXPECT_TRUE(guard.artifacts.empty());

  repo.write("out.log", "log\n");
  ok(after_test(guard, root()));
  ASSERT_EQ(guard.artifacts.size(), 1u);
  fs::remove(root() / "out.log");
  ok(after_test(guard, root()));
  EXPECT_TRUE(guard.artifacts.empty());

  repo.write("out.log", "log\n");
  ok(after_test(guard, root()));
  // The file is still on disk but git no longer lists it. That is told apart from a deletion and
  // refused, since the guard could not keep track of it.
  repo.write(".git/info/exclude", "out.log\n");
  EXPECT_EQ(refusal(after_agent(guard, root())),
            "test-created file out.log is no longer visible in Git status; review the worktree");
}

TEST_F(GuardChecks, StagesTheVerifiedWorkAndCommitsWithoutArtifacts) {
  CommitGuard guard = ok(new_guard(root(), {}));
  repo.write("tracked.txt", "edited\n");
  // A deletion is part of the agent's work too and has to end up in the commit.
  fs::remove(root() / "other.txt");
  repo.write("new.txt", "new\n");
  repo.write("staged.txt", "staged\n");
  repo.git({"add", "staged.txt"});
  ok(after_agent(guard, root()));
  repo.write("test-results/unit.xml", "<ok/>");
  ok(after_test(guard, root()));

  // Recording starts only once the guard is complete, so the git calls of the earlier checks and
  // of the set-up do not mix with those of stage.
  corvandel::testing::RecordingGit recording;
  const std::string revision = ok(stage(guard, root()));
  std::vector<std::string> adds;
  for (const auto& call : recording.take_own()) {
    if (call.front() == "add") adds = call;
  }
  // Fully staged entries and artifacts are left alone.
  EXPECT_EQ(adds, (std::vector<std::string>{"add", "-A", "--", "new.txt", "other.txt", "tracked.txt"}));
  EXPECT_EQ(repo.status(), "A  new.txt\nD  other.txt\nA  staged.txt\nM  tracked.txt\n?? test-results/unit.xml");

  source_control::Repository repository = open_repo(root());
  // stage returns the revision of the index it has just filled. The commit is given this value and
  // refuses if the index or HEAD has moved on by then.
  EXPECT_EQ(ok(repository.status()).revision, revision);
  const std::string head = ok(repository.commit("task work", revision));
  // The result is a new guard; the old one is left alone, which is why its artifacts can still be
  // compared.
  CommitGuard committed = ok(after_commit(guard, root()));
  EXPECT_EQ(committed.snapshot.head, head);
  EXPECT_EQ(committed.artifacts, guard.artifacts);
  // The one change left is the untracked artifact.
  EXPECT_EQ(committed.snapshot.changes.size(), 1u);
  EXPECT_EQ(repo.git({"show", "--name-only", "--format=", "HEAD"}), "new.txt\nother.txt\nstaged.txt\ntracked.txt");
}

TEST_F(GuardChecks, StagingWithNothingToAddStillCompares) {
  repo.write("staged.txt", "staged\n");
  repo.git({"add", "staged.txt"});
  // All the work is already staged, so there is no path to pass to git add, and running it without
  // one would be pointless.
  CommitGuard guard = ok(new_guard(root(), {}));
  corvandel::testing::RecordingGit recording;
  ok(stage(guard, root()));
  for (const auto& call : recording.take_own()) EXPECT_NE(call.front(), "add");

  // The comparison must still be made when there is nothing to add, or this late file would slip
  // past.
  repo.write("late.txt", "late\n");
  EXPECT_EQ(refusal(stage(guard, root())), "task worktree changed after verification; review it before committing");
}

// What a concurrent writer does while the staging command runs.
TEST_F(GuardChecks, StagingRefusesWhatChangedMeanwhile) {
  struct Case {
    std::string words;
    std::string after;
    std::string expected;
  };
  const std::string add = "add -A --";
  // The reset unstages both new.txt and tracked.txt, and the message names the first in path
  // order, new.txt. Deleting that file outright gets a message of its own, because it is then gone
  // from the listing altogether.
  const std::vector<Case> cases = {
      {add, "echo x > evil.txt", "new file evil.txt appeared while staging; review the worktree"},
      {add, "echo changed > tracked.txt", "file tracked.txt changed while staging; review the worktree"},
      {add, "\"$git\" reset -q", "file new.txt changed while staging; review the worktree"},
      {add, "\"$git\" add out.log", "test-created file out.log was staged; review the worktree"},
      {add, "\"$git\" rm -q --cached new.txt && rm new.txt",
       "file new.txt disappeared while staging; review the worktree"},
      {add, "\"$git\" checkout -q -b elsewhere", "task HEAD or branch changed while staging; review the worktree"},
  };
  for (const Case& c : cases) {
    CommitGuard guard = tested_guard();
    {
      // Lives only inside this block, so the wrapper is gone before reset_worktree runs its own
      // git commands.
      GitAround git(c.words, ":", c.after);
      EXPECT_EQ(refusal(stage(guard, root())), c.expected) << c.after;
    }
    reset_worktree();
  }
  // What changes after the staging's own read is the commit's to refuse.
  CommitGuard guard = tested_guard();
  // This revision describes the index without out.log. Adding the file afterwards changes the
  // index, so the commit finds a different revision and refuses.
  const std::string revision = ok(stage(guard, root()));
  repo.git({"add", "out.log"});
  EXPECT_EQ(refusal(open_repo(root()).commit("task work", revision)),
            "The staged changes or HEAD changed since review. Refresh and review the commit again");
}

// Staging a guard that its check has just taken reads nothing before the
// staging command: what changed since the check is refused after it.
TEST_F(GuardChecks, StagingAnAcceptedGuardRefusesWhatChangedSinceTheCheck) {
  const std::vector<Refusal> cases = {
      {"echo x > evil.txt", "new file evil.txt appeared while staging; review the worktree"},
      {"echo changed > tracked.txt", "file tracked.txt changed while staging; review the worktree"},
      {"echo changed > out.log", "file out.log changed while staging; review the worktree"},
      {"git add out.log", "test-created file out.log was staged; review the worktree"},
      {"git checkout -q -b elsewhere", "task HEAD or branch changed while staging; review the worktree"},
  };
  for (const Refusal& c : cases) {
    const CommitGuard guard = tested_guard();
    // The step falls between the accepted check and the staging. stage would refuse it up front
    // with its general message; stage_accepted finds it only after git add, hence the "while
    // staging" wording.
    sh(c.step);
    EXPECT_EQ(refusal(stage_accepted(guard, open_repo(root()))), c.expected) << c.step;
    reset_worktree();
  }
  const CommitGuard guard = tested_guard();
  corvandel::testing::RecordingGit recording;
  const source_control::Repository repository = open_repo(root());
  // Throws away the calls made while opening the repository, so that the first one left is the
  // first that stage_accepted makes. That it is "add" proves no status was read before it.
  recording.take();
  const std::string revision = ok(stage_accepted(guard, repository));
  const auto calls = recording.take_own();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), (std::vector<std::string>{"add", "-A", "--", "new.txt", "tracked.txt"}));
  EXPECT_EQ(ok(open_repo(root()).status()).revision, revision);
}

TEST_F(GuardChecks, AfterCommitRefusesWhatAHookDid) {
  struct Case {
    std::string hook;
    std::string expected;
  };
  // A post-commit hook runs when the commit already exists, so the commit itself succeeds and only
  // after_commit can object. Removing an artifact is accepted from the agent or a test, as shown
  // earlier, but not from a hook.
  const std::vector<Case> cases = {
      {"git checkout -q -b elsewhere", "commit changed the task branch; review the worktree"},
      {"rm out.log", "a commit hook removed a test artifact; review the worktree"},
      {"echo reformatted > tracked.txt",
       "a commit hook left unverified changes in tracked.txt; review the preserved commit and worktree"},
  };
  for (const Case& c : cases) {
    CommitGuard guard = tested_guard();
    const std::string revision = ok(stage(guard, root()));
    // Written after staging, and inside .git, so it never shows up as a change in the worktree.
    corvandel::testing::write_script(root() / ".git/hooks/post-commit", c.hook + "\n");
    ok(open_repo(root()).commit("task work", revision));
    EXPECT_EQ(refusal(after_commit(guard, root())), c.expected) << c.hook;
    fs::remove(root() / ".git/hooks/post-commit");
    repo.git({"checkout", "-q", "-f", "main"});
    // Takes the task's commit off main, which reset_worktree would keep. With it in place, the
    // next tested_guard would write the same contents again and git would see no work at all. The
    // checkout goes first because one of the hooks leaves HEAD on another branch.
    repo.git({"reset", "-q", "--hard", "HEAD~1"});
    reset_worktree();
  }
}

}  // namespace
}  // namespace corvandel::dot::run_guard
