/*
 * Drives run_in_worktree end to end against a real project repository and the scripted agent, then
 * checks the returned report, the commit on the task branch and what the agent saw. The fixture
 * fills in a report and a running line; a test writes the agent's step for a given call, may alter
 * report_, and only then calls run(). That passes in callbacks which keep the recorded lines and
 * note the receipt and memory calls, so a test can also tell which stages were reached. The
 * worktree's path is known only after run(), so the git questions about it come last.
 */
#include "core/dot/run/worktree_run.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dot/run/run.h"
#include "core/dot/task_log/task_log.h"
#include "tests/core/dot/run/run_fixture.h"

namespace corvandel::dot::run {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using corvandel::testing::git_in;
using testing::ok;
using testing::RunFixture;
using corvandel::testing::ScopedEnv;

// Compares whole lines, so an argument that merely contains the word does not count.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The added "=" makes the name match in full: GH_TOKEN is not found in a line such as
// GH_TOKEN_FILE=x.
bool has_variable(const std::vector<std::string>& env, const std::string& name) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& line) { return line.starts_with(name + "="); });
}

class WorktreeRun : public ::testing::Test {
 protected:
  // The report and the running line share one id and one task, as two views of the same job.
  // running_.worktree stays empty here because the run has to fill it in.
  WorktreeRun() {
    report_.id = "job-1";
    // The leading spaces and the second line are there to be cut: the commit message must come out
    // as "Add the feature file".
    report_.task = "  Add the feature file\nwith more words\n";
    report_.project = fixture_.root();
    report_.agent = model::AgentName::Goose;
    report_.plan.agent = model::AgentName::Goose;
    report_.plan.prompt = "Create feature.txt.";
    // The padding must not survive either; the report, the turn and the prompt are all expected to
    // show "make test".
    report_.plan.test_command = " make test ";
    report_.task_id = "task-1";
    running_.id = "job-1";
    running_.project = fixture_.root().string();
    running_.agent = "goose";
    running_.task = report_.task;
    running_.result = "running";
  }

  Result<report::Report> run() {
    Finishing finishing{
        .write_receipt = [this](const report::Report& report, const fs::path& root,
                                const std::string& base) -> Result<std::string> {
          // True only if the guard is already on the report when the receipt is written, the root
          // is the project's own and not the worktree's, and a base commit is given. A receipt
          // written too early would leave it false.
          receipt_for_ = report.commit_guard.has_value() && root == fixture_.root() && !base.empty();
          return std::string("receipt-1");
        },
        .remember = [this](const report::Report&, const fs::path&,
                           std::optional<routing::TaskKind> kind) -> std::optional<turns::TurnRecord> {
          // Counting the calls lets a test prove that a limited or uncommitted run never got this
          // far. The empty return means there is no turn record to hand back.
          remembered_kind_ = kind;
          ++remembered_;
          return std::nullopt;
        }};
    // Stores a copy, so recorded_ keeps the line as it stood at the moment of the call, whatever
    // happens to running_ later.
    const RecordLine record = [this](const task_log::TaskLine& line) -> Result<void> {
      recorded_.push_back(line);
      return {};
    };
    return run_in_worktree(report_, testing::goose_routes(), fixture_.agent(), fixture_.root(), record, running_,
                           finishing);
  }

  // Empty until run() has set running_.worktree, so this and in_worktree are of use only after it.
  // The path is set even when the run is refused, which the refusal tests rely on.
  fs::path worktree() const { return running_.worktree; }
  std::string in_worktree(const std::vector<std::string>& args) const { return git_in(worktree(), args); }

  RunFixture fixture_;
  std::vector<task_log::TaskLine> recorded_;
  report::Report report_;
  task_log::TaskLine running_;
  bool receipt_for_ = false;
  int remembered_ = 0;
  std::optional<routing::TaskKind> remembered_kind_;
};

// The project's make target passes only if feature.txt exists, so this one agent step is enough to
// pass the gate on the first call.
TEST_F(WorktreeRun, HappyRunCommitsOnceOnTheTaskBranchAndStoresTheCheckedGuard) {
  // Read before the run, since it serves as the base for counting the new commits and as proof
  // that the project's HEAD did not move.
  const std::string project_head = fixture_.project().head();
  fixture_.step(1, "echo feature > feature.txt\n");

  report::Report report = ok(run());

  EXPECT_EQ(report.status, report::Status::Done);
  ASSERT_TRUE(report.tests);
  EXPECT_EQ(report.tests->command, "make test");
  EXPECT_TRUE(report.tests->passed);
  EXPECT_FALSE(report.retried);
  EXPECT_EQ(report.files_changed, 1u);
  EXPECT_EQ(report.summary, "agent answer 1");
  ASSERT_TRUE(report.branch);
  EXPECT_THAT(*report.branch, StartsWith("corvandel/chat/"));
  EXPECT_EQ(report.worktree, worktree());
  EXPECT_EQ(report.receipt, "receipt-1");
  EXPECT_TRUE(receipt_for_);
  EXPECT_EQ(remembered_, 1);
  // Both routes in goose_routes() carry this kind, and it has to reach the memory callback
  // unchanged.
  EXPECT_EQ(remembered_kind_, routing::TaskKind::Implementation);

  // One commit over the project's HEAD, holding the agent's file, with the
  // task's first line as its message.
  EXPECT_EQ(in_worktree({"rev-list", "--count", project_head + "..HEAD"}), "1");
  EXPECT_EQ(in_worktree({"log", "-1", "--format=%s"}), "Add the feature file");
  EXPECT_EQ(in_worktree({"show", "--name-only", "--format=", "HEAD"}), "feature.txt");
  EXPECT_EQ(in_worktree({"symbolic-ref", "HEAD"}), "refs/heads/" + *report.branch);
  EXPECT_EQ(in_worktree({"status", "--porcelain"}), "");
  // The project's own checkout is untouched.
  EXPECT_EQ(fixture_.project().head(), project_head);
  EXPECT_EQ(fixture_.project().status(), "");

  ASSERT_TRUE(report.commit_guard);
  // The stored guard was taken again after the commit: its head is the new commit and no change is
  // left in it. One from before the commit would still list feature.txt.
  EXPECT_EQ(report.commit_guard->snapshot.head, in_worktree({"rev-parse", "HEAD"}));
  EXPECT_TRUE(report.commit_guard->snapshot.changes.empty());
  ASSERT_EQ(report.turns.size(), 1u);
  EXPECT_EQ(report.turns[0].role, "work");
  EXPECT_EQ(report.turns[0].gate, turns::Gate::Passed);
  EXPECT_EQ(report.turns[0].gate_command, "make test");
  EXPECT_EQ(report.turns[0].outcome, "done");

  // The running line now names the worktree and was written again.
  ASSERT_EQ(recorded_.size(), 1u);
  EXPECT_EQ(recorded_[0].id, "job-1");
  EXPECT_EQ(recorded_[0].result, "running");
  EXPECT_EQ(recorded_[0].worktree, worktree().string());

  // The agent was told about the preamble and the tests it must not run.
  EXPECT_EQ(fixture_.prompt(1), std::string(kPreamble) + "\n\n" + gated("Create feature.txt.", "make test",
                                                                         model::AgentName::Goose));
  EXPECT_TRUE(has(fixture_.lines("args", 1), "medium-model"));
}

// Git is asked again only after something that can change the worktree:
// from the agent's turn on, a status read after the agent, one after the
// test, the change's measure, and then the staging command.
TEST_F(WorktreeRun, TheWorktreeIsReadAgainOnlyAfterWhatCanChangeIt) {
  corvandel::testing::RecordingGit recording;
  const std::string marker = "the agent ran";
  // The step appends the marker to git's own recording, ended by the two separator bytes, so that
  // it reads back as a call of one word. It splits the git calls into those before and those after
  // the agent's turn.
  fixture_.step(1, "echo feature > feature.txt\nprintf '" + marker + "\\037\\036' >> '" +
                       recording.log().string() + "'\n");

  ok(run());

  std::vector<std::string> words;  // the subcommand of each call
  for (const auto& call : recording.take_own()) {
    // Skips what precedes the subcommand: a call of -C, a folder and status starts at 0, moves on
    // by 2 and yields "status". The marker is a single word and is kept as it is.
    std::size_t at = call.front() == "<without fixed options>" ? 1 : 0;
    if (at + 1 < call.size() && call[at] == "-C") at += 2;
    words.push_back(at < call.size() ? call[at] : std::string());
  }
  const auto agent = std::find(words.begin(), words.end(), marker);
  // The marker and four calls make five. If the marker is missing, the distance is 0 and the test
  // stops here, before agent + 5 would run past the end.
  ASSERT_GE(std::distance(agent, words.end()), 5);
  EXPECT_EQ(std::vector<std::string>(agent + 1, agent + 5), (std::vector<std::string>{"status", "status", "diff", "add"}));
  // The first guard, after the agent, after the test, after staging, the
  // commit's own check and after the commit.
  EXPECT_EQ(std::count(words.begin(), words.end(), "status"), 6);
}

TEST_F(WorktreeRun, TheStoredCommandIsTheFirstRunsExactCommandLine) {
  fixture_.step(1, "echo feature > feature.txt\n");
  // Built before the run from the same report, routes and agent path, then compared with the
  // arguments the agent really received.
  const std::string command = ok(agent_command(report_, testing::goose_routes(), fixture_.agent()));
  ok(run());

  // Every argument but the prompt is a plain word in this run.
  std::string expected = fixture_.agent().string();
  const std::vector<std::string> args = fixture_.lines("args", 1);
  // lines() splits the prompt at its newlines too, so the loop stops at the prompt's first line,
  // known by its opening words. The whole prompt is then taken from its own file and quoted by
  // shown_word.
  for (auto word = args.begin(); word != args.end() && !word->starts_with("You are"); ++word) expected += " " + *word;
  EXPECT_EQ(command, expected + " " + shown_word(fixture_.prompt(1)));

  // With a refused test command the prompt loses the text that gated() adds, while the words
  // before it stay the same.
  report_.unverified = "refused";
  EXPECT_EQ(ok(agent_command(report_, testing::goose_routes(), fixture_.agent())),
            expected + " " + shown_word(std::string(kPreamble) + "\n\nCreate feature.txt."));
}

// Trimming has to come before the cut: the second case starts with blank lines, and cutting first
// would give an empty subject. The carriage return of the first case goes as well, and an empty
// task gives an empty subject.
TEST(CommitSubject, IsTheFirstLineOfTheTrimmedTask) {
  EXPECT_EQ(commit_subject("  Fix the build\r\nand more\n"), "Fix the build");
  EXPECT_EQ(commit_subject("\n\n Add docs "), "Add docs");
  EXPECT_EQ(commit_subject(""), "");
}

TEST_F(WorktreeRun, TestsFailingTwiceRetryOnceOnTheEscalationRouteAndStillCommit) {
  // Neither step creates feature.txt, so the gate fails after both calls. Both write the same
  // file, which is why one changed file is reported and committed in the end.
  fixture_.step(1, "echo draft > draft.txt\n");
  fixture_.step(2, "echo still > draft.txt\n");

  report::Report report = ok(run());

  EXPECT_EQ(fixture_.calls(), 2);
  EXPECT_EQ(report.status, report::Status::Failed);
  EXPECT_TRUE(report.retried);
  ASSERT_TRUE(report.tests);
  EXPECT_FALSE(report.tests->passed);
  ASSERT_EQ(report.turns.size(), 2u);
  EXPECT_EQ(report.turns[0].role, "work");
  EXPECT_EQ(report.turns[0].gate, turns::Gate::Failed);
  EXPECT_EQ(report.turns[1].role, "fix");
  EXPECT_EQ(report.turns[1].gate, turns::Gate::Failed);
  EXPECT_EQ(report.turns[1].model, "strong-model");
  // The model is checked in the arguments as well as in the turn, since the turn alone would not
  // show that the second call was really started with it.
  EXPECT_TRUE(has(fixture_.lines("args", 2), "strong-model"));

  // The fix request quotes the failing run's tail, built on the ungated prompt.
  const std::string fix = fixture_.prompt(2);
  // The prefix goes straight from the plain prompt to the failure text, so the notice about who
  // runs the tests cannot sit between them; it comes after the failure output.
  EXPECT_THAT(fix, StartsWith(std::string(kPreamble) + "\n\nCreate feature.txt.\n\nThe previous attempt left the "
                                                       "test command failing. Fix it; do not change or skip the "
                                                       "tests to make them pass.\nTest command: make test\n"
                                                       "Failure output (tail):\n"));
  EXPECT_THAT(fix, HasSubstr("feature.txt"));
  EXPECT_THAT(fix, HasSubstr("\nCorvandel runs `make test` itself after your turn and reports the result. "));

  // The work is committed whatever the tests said.
  EXPECT_EQ(in_worktree({"show", "--name-only", "--format=", "HEAD"}), "draft.txt");
  EXPECT_EQ(report.files_changed, 1u);
}

TEST_F(WorktreeRun, FailedAgentRunsGetTheTestsButNoRetry) {
  // The step is sourced by the agent's script, so setting status makes that script exit with 3.
  // The tests pass because feature.txt exists, yet the report stays Failed: a passing gate does
  // not outweigh a failed agent.
  fixture_.step(1, "echo feature > feature.txt\nstatus=3\n");

  report::Report report = ok(run());

  EXPECT_EQ(fixture_.calls(), 1);
  EXPECT_FALSE(report.retried);
  ASSERT_TRUE(report.tests);
  EXPECT_TRUE(report.tests->passed);
  EXPECT_EQ(report.status, report::Status::Failed);
  ASSERT_EQ(report.turns.size(), 1u);
  EXPECT_EQ(report.turns[0].outcome, "failed");
}

TEST_F(WorktreeRun, LimitedAgentRunSkipsTestsAndMemory) {
  // The text on stderr together with the failing exit is what turns this into a limit. Compare the
  // plain exit of 3 above, which still gets its tests and is reported as "failed".
  fixture_.step(1, "echo feature > feature.txt\necho 'context length exceeded' >&2\nstatus=1\n");

  report::Report report = ok(run());

  EXPECT_FALSE(report.tests);
  EXPECT_FALSE(report.retried);
  EXPECT_EQ(remembered_, 0);
  ASSERT_TRUE(report.limit);
  EXPECT_EQ(report.limit->confidence, limits::Confidence::High);
  ASSERT_EQ(report.turns.size(), 1u);
  EXPECT_EQ(report.turns[0].outcome, "limit");
  EXPECT_EQ(report.turns[0].gate, turns::Gate::NotRun);
}

TEST_F(WorktreeRun, RefusedTestCommandRunsNoTests) {
  // A filled-in reason is enough to skip the tests. The run still ends as Done, with no test
  // result, and the prompt makes no promise that tests will be run.
  report_.unverified = "the command is not the recorded one";
  fixture_.step(1, "echo feature > feature.txt\n");

  report::Report report = ok(run());

  EXPECT_FALSE(report.tests);
  EXPECT_EQ(report.status, report::Status::Done);
  EXPECT_EQ(fixture_.prompt(1), std::string(kPreamble) + "\n\nCreate feature.txt.");
}

TEST_F(WorktreeRun, AnAgentThatCommitsIsRefusedAndTheWorktreeLeftForReview) {
  // The agent's commit moves HEAD away from the one the guard holds, and that is what stops the
  // run. The status is clean afterwards because the agent committed its file itself.
  fixture_.step(1, "echo feature > feature.txt\ngit add -A && git commit -q -m sneaky\n");

  auto result = run();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "task worktree " + worktree().string() + " requires review");
  // The outer message names only the worktree; the guard's own reason is found in the full chain.
  EXPECT_THAT(result.error().full_message(), HasSubstr("agent changed task HEAD; review the worktree"));
  // No test ran, nothing more was committed, nothing staged or reset.
  EXPECT_EQ(in_worktree({"log", "-1", "--format=%s"}), "sneaky");
  EXPECT_EQ(in_worktree({"status", "--porcelain"}), "");
  EXPECT_EQ(fixture_.calls(), 1);
}

TEST_F(WorktreeRun, ATestThatTouchesTheAgentsWorkIsRefused) {
  report_.plan.test_command = "echo changed >> feature.txt";
  fixture_.step(1, "echo feature > feature.txt\n");

  auto result = run();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "task worktree " + worktree().string() + " requires review");
  EXPECT_THAT(result.error().full_message(), HasSubstr("test changed existing file feature.txt"));
  EXPECT_EQ(in_worktree({"status", "--porcelain"}), "?? feature.txt");
}

TEST_F(WorktreeRun, ARefusedCommitNamesTheWorktreeAndKeepsTheStagedWork) {
  // The hook goes into the project's .git folder, which a linked worktree shares, so it also runs
  // for the task's commit and blocks it.
  corvandel::testing::write_script(fixture_.root() / ".git" / "hooks" / "pre-commit", "echo 'no commits today' >&2\nexit 1\n");
  fixture_.step(1, "echo feature > feature.txt\n");

  auto result = run();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "could not commit task work in " + worktree().string());
  // Staging happens before the commit and is not undone, so the file is left as "A ". The memory
  // callback comes later and is not called.
  EXPECT_EQ(in_worktree({"status", "--porcelain"}), "A  feature.txt");
  EXPECT_EQ(remembered_, 0);
}

TEST_F(WorktreeRun, TestArtifactsStayInTheWorktreeAndOutOfTheCommit) {
  // The log is written only once make test has passed, and it is new to the guard, so it counts as
  // an artifact and not as a change to the agent's work.
  report_.plan.test_command = "make test && mkdir -p reports && echo ran > reports/run.log";
  fixture_.step(1, "echo feature > feature.txt\n");

  report::Report report = ok(run());

  EXPECT_EQ(report.status, report::Status::Done);
  EXPECT_EQ(in_worktree({"show", "--name-only", "--format=", "HEAD"}), "feature.txt");
  EXPECT_EQ(in_worktree({"status", "--porcelain", "--untracked-files=all"}), "?? reports/run.log");
  EXPECT_EQ(report.files_changed, 1u);
  ASSERT_TRUE(report.commit_guard);
  ASSERT_EQ(report.commit_guard->artifacts.size(), 1u);
  EXPECT_EQ(report.commit_guard->artifacts[0].path, "reports/run.log");
}

TEST_F(WorktreeRun, AgentAndTestChildrenSeeTheScrubbedEnvironment) {
  ScopedEnv mcp("CORVANDEL_MCP_TOKEN", "mcp-token-value");
  ScopedEnv gh("GH_TOKEN", "gh-token-value");
  ScopedEnv github("GITHUB_TOKEN", "github-token-value");
  ScopedEnv own_key("CORVANDEL_RELAY_KEY", "relay-key-value");
  ScopedEnv session("CLAUDECODE", "1");
  // Unlike the variables above, this one is expected to reach the agent with its value intact.
  ScopedEnv provider("ANTHROPIC_API_KEY", "provider-key-value");
  ScopedEnv ci("CI", std::nullopt);  // a CI runner sets it; only the tests' child gets it from us
  // Writes the child's environment to the call folder, then fails on purpose: the failed gate
  // brings a second agent call, so both are checked. The second gate overwrites env.test, leaving
  // the last run's environment there.
  report_.plan.test_command = "env > \"$FAKE_AGENT_CALLS/env.test\"; false";
  fixture_.step(1, "echo feature > feature.txt\n");

  report::Report report = ok(run());
  // Stops here without a second call, since the loop below reads env.2.
  ASSERT_TRUE(report.retried);

  for (int call : {1, 2}) {
    const std::vector<std::string> env = fixture_.lines("env", call);
    SCOPED_TRACE(call);
    for (const char* name : {"CORVANDEL_MCP_TOKEN", "GH_TOKEN", "GITHUB_TOKEN", "CORVANDEL_RELAY_KEY", "CLAUDECODE"}) {
      EXPECT_FALSE(has_variable(env, name)) << name;
    }
    EXPECT_THAT(env, Contains("CORVANDEL_DOT=1"));
    EXPECT_THAT(env, Contains("ANTHROPIC_API_KEY=provider-key-value"));
    EXPECT_THAT(env, Not(Contains(::testing::StartsWith("CI="))));
  }
  const std::vector<std::string> tests_env = fixture_.lines("env.test");
  for (const char* name : {"CORVANDEL_MCP_TOKEN", "GH_TOKEN", "GITHUB_TOKEN", "CORVANDEL_RELAY_KEY", "CLAUDECODE"}) {
    EXPECT_FALSE(has_variable(tests_env, name)) << name;
  }
  EXPECT_THAT(tests_env, Contains("CI=1"));
}

}  // namespace
}  // namespace corvandel::dot::run
