// The run's prompt preamble, the stored change summary's cut, and the
// worktree removal that never discards a run's uncommitted work.
#include <atomic>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/agents/memory_bridge/memory_bridge.h"
#include "core/automation/automations/records.h"
#include "core/automation/run_worker/run_worker_internal.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::automations::runner {
namespace {

namespace fs = std::filesystem;
using model::AgentName;

// Checks the helpers around an agent's launch and its end: the prompt and arguments it is given,
// the status and output stored afterwards, the shortened change summary and the removal of its
// checkout. Most tests walk a table of cases and tag each failure with the case it came from. The
// recall test sets callbacks on memory_bridge that are shared by the whole process, and unsets
// them before it ends. The worktree test works on a real git repository, so it depends on what git
// itself counts as a change.
TEST(RunPrompt, PreambleSaysWhereTheRunWorks) {
  const std::string tail =
      ". Report the result, checks performed and any approvals or unavailable tools. Do not claim completion if work "
      "was blocked.\n";
  const std::string isolated = "This is an unattended Corvandel run in an isolated checkout of committed HEAD";
  struct Case {
    AgentName agent;
    bool in_place;
    std::string preamble;
  };
  // Hermes is marked in place like Codex yet gets the remote wording, so the flag alone does not
  // settle the text.
  const Case cases[] = {
      {AgentName::Claude, false, isolated},
      {AgentName::Kimi, false, isolated},
      {AgentName::Codex, true,
       "This is an unattended Corvandel run in the project folder itself, not an isolated checkout; the folder "
       "holds the user's uncommitted files"},
      {AgentName::Hermes, true,
       "This is an unattended Corvandel run sent over the Hermes SSH lane; it executes in the lane's remote "
       "directory, not in a local checkout"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agent_prompt("Task text", c.agent, c.in_place), "Task text\n\n" + c.preamble + tail)
        << model::id(c.agent);
  }
}

TEST(ChangeSummary, LongSummariesKeepTheirFirstCharacters) {
  const std::string wide = "é";
  std::string many_wide;
  for (int i = 0; i < 70000; ++i) many_wide += wide;  // 140000 bytes
  std::string kept_wide;
  for (int i = 0; i < 65536; ++i) kept_wide += wide;
  struct Case {
    std::string text;
    std::string kept;
    bool truncated;
  };
  // The limit that triggers the cut is 131072 bytes, but what is kept is 65536 characters. One
  // byte over the limit therefore halves an ASCII text, from 131073 to 65536 bytes, while the
  // two-byte text of 140000 bytes keeps 65536 characters, which still take 131072 bytes.
  const Case cases[] = {
      {std::string(131072, 'a'), std::string(131072, 'a'), false},
      {std::string(131073, 'a'), std::string(65536, 'a'), true},
      {std::string(200000, 'a'), std::string(65536, 'a'), true},
      {many_wide, kept_wide, true},
  };
  for (const Case& c : cases) {
    ChangeSummary summary = cap_changes(c.text);
    EXPECT_EQ(summary.text, c.kept) << c.text.size();
    EXPECT_EQ(summary.truncated, c.truncated) << c.text.size();
  }
}

TEST(RunOutcome, StatusFromTheRunnersEnd) {
  const std::string limit_error = "Output exceeded 2 MiB per stream; the owned process group was stopped.";
  struct Case {
    std::optional<std::int32_t> exit_code;
    std::optional<StopReason> stop;
    RunStatus status;
    std::optional<std::string> error;
  };
  // A stop reason decides the status by itself; without one, exit code 0 gives Exited, and another
  // code or none gives Failed. Among these cases only the output limit adds an error text.
  const Case cases[] = {
      {0, std::nullopt, RunStatus::Exited, std::nullopt},
      {1, std::nullopt, RunStatus::Failed, std::nullopt},
      // Ended by a signal: no exit code.
      {std::nullopt, std::nullopt, RunStatus::Failed, std::nullopt},
      {std::nullopt, StopReason::TimedOut, RunStatus::TimedOut, std::nullopt},
      {std::nullopt, StopReason::OutputLimit, RunStatus::OutputLimit, limit_error},
      {std::nullopt, StopReason::Cancelled, RunStatus::Cancelled, std::nullopt},
  };
  for (const Case& c : cases) {
    AutomationRun run;
    run.status = RunStatus::Running;
    // The byte 0xff is not valid UTF-8 and must be stored as the replacement character, whatever
    // the outcome.
    take_outcome(run, Captured{"out \xff", "", c.exit_code, c.stop}, std::nullopt);
    EXPECT_EQ(run.status, c.status) << status_word(c.status);
    EXPECT_EQ(run.exit_code, c.exit_code) << status_word(c.status);
    EXPECT_EQ(run.error, c.error) << status_word(c.status);
    EXPECT_EQ(run.stdout_text, "out \uFFFD") << status_word(c.status);
  }
}

TEST(RunOutcome, NoticeGoesOnALineOfItsOwn) {
  const std::string notice = "Corvandel skipped memory recall for this launch.";
  // The newline is put only between two texts: an empty standard error stores the notice alone,
  // and a text of several lines keeps them ahead of it.
  for (const auto& [err, stored] : std::vector<std::pair<std::string, std::string>>{
           {"", notice}, {"warning", "warning\n" + notice}, {"two\nlines", "two\nlines\n" + notice}}) {
    AutomationRun run;
    take_outcome(run, Captured{"", err, 0, std::nullopt}, notice);
    EXPECT_EQ(run.stderr_text, stored) << err;
  }
}

TEST(RunPrompt, MemoryRecallReachesAgentsThatReadStandardInput) {
  const std::string notice = "Corvandel skipped memory recall for this launch.";
  using Args = std::vector<std::string>;
  struct Case {
    AgentName agent;
    Args given;
    Args args;
    std::optional<std::string> input;
    std::optional<std::string> notice;
  };
  // Claude loses the prompt argument and Codex gets "-" in its place, as both then take the
  // prompt, with the recalled text before it, from standard input. Kimi keeps its arguments and
  // gets no input, so the notice reports the recall it missed.
  const Case recalled[] = {
      {AgentName::Claude, {"-p", "prompt"}, {"-p"}, "memory\nprompt", std::nullopt},
      {AgentName::Codex, {"exec", "prompt"}, {"exec", "-"}, "memory\nprompt", std::nullopt},
      {AgentName::Kimi, {"--prompt", "prompt"}, {"--prompt", "prompt"}, std::nullopt, notice},
  };
  // A fake recall that accepts whatever it is asked and puts a line before the prompt, so the
  // expected input can be told apart from the plain prompt.
  memory_bridge::set_recall({[](std::string_view) { return true; },
                             [](std::string_view, const fs::path&, const std::string& prompt) {
                               return "memory\n" + prompt;
                             },
                             {}});
  for (const Case& c : recalled) {
    AgentInput given = with_memory(c.agent, c.given, "prompt", "/project");
    EXPECT_EQ(given.args, c.args) << model::id(c.agent);
    EXPECT_EQ(given.input, c.input) << model::id(c.agent);
    EXPECT_EQ(given.notice, c.notice) << model::id(c.agent);
  }
  // With recall unset the arguments must pass through untouched, and even Kimi gets no notice, as
  // nothing was skipped. This also keeps the fake from reaching later tests in the process.
  memory_bridge::set_recall({});
  for (AgentName agent : {AgentName::Claude, AgentName::Codex, AgentName::Kimi}) {
    AgentInput given = with_memory(agent, {"x", "prompt"}, "prompt", "/project");
    EXPECT_EQ(given.args, (Args{"x", "prompt"})) << model::id(agent);
    EXPECT_EQ(given.input, std::nullopt) << model::id(agent);
    EXPECT_EQ(given.notice, std::nullopt) << model::id(agent);
  }
}

TEST(WorktreeRemoval, KeepsAWorktreeThatHoldsChanges) {
  corvandel::testing::GitRepo repo;
  const std::atomic<bool> cancel{false};
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool removed;
  };
  const Case cases[] = {
      {"clean", [](const fs::path&) {}, true},
      {"modified", [](const fs::path& tree) { corvandel::testing::write_file(tree / "tracked.txt", "edited\n"); }, false},
      {"untracked", [](const fs::path& tree) { corvandel::testing::write_file(tree / "new.txt", "work\n"); }, false},
  };
  for (const Case& c : cases) {
    const fs::path tree = repo.dir() / (std::string("run-") + c.name);
    // Each case has a folder and a branch of its own, since the branch outlives the removal and
    // git refuses to create one that already exists.
    repo.git({"worktree", "add", "-q", "-b", std::string("b-") + c.name, tree.string(), "HEAD"});
    c.change(tree);
    remove_worktree(repo.root(), tree, cancel);
    EXPECT_EQ(!fs::exists(tree), c.removed) << c.name;
    // The branch stays either way.
    EXPECT_NO_THROW(repo.git({"rev-parse", "--verify", std::string("refs/heads/b-") + c.name})) << c.name;
  }
  // A folder that is still there could have had its files reset, so the contents are compared as
  // well.
  EXPECT_EQ(corvandel::testing::read_file(repo.dir() / "run-modified" / "tracked.txt"), "edited\n");
  EXPECT_EQ(corvandel::testing::read_file(repo.dir() / "run-untracked" / "new.txt"), "work\n");
}

}  // namespace
}  // namespace corvandel::automations::runner
