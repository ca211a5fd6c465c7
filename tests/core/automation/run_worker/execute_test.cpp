// The checks a run passes before anything is made for it: each refusal is
// the run's error and leaves no worktree behind.
#include <atomic>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/automation/automations/records.h"
#include "core/automation/run_worker/run_worker.h"
#include "core/base/util/paths.h"
#include "core/work/workflows/workflows.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::automations::runner {
namespace {

namespace fs = std::filesystem;
using model::AgentName;

// Also names the directory that would appear under automation-worktrees, which the last check of
// each row looks for.
constexpr const char* kRunId = "5f0c8a51-2d6e-4c1f-9b7a-3e2d1c0b9a88";

// Gives each test its own repository, store and PATH. The members are built before SetUp runs, so
// bin_ and store_dir_ already hold their paths there.
class ExecuteChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An SSH address with capitals, from which owner and name have to be taken before they can be
    // compared with the repository of a watch.
    repo_.git({"remote", "add", "origin", "git@github.com:Owner/Name.git"});
    // GitHub CLI found but never run: the remote check only reads git.
    corvandel::testing::write_script(bin_ / "gh", "exit 9\n");
    auto opened = workflows::WorkflowStore::open(store_dir_);
    ASSERT_TRUE(opened) << opened.error().full_message();
    // The store comes out of a result that may have failed, so it is moved into an optional here
    // instead of being built as a plain member.
    store_.emplace(std::move(*opened));
  }

  // Should pass the checks as it stands, so each row adds one obstacle. The canonical path keeps
  // symbolic links in the temporary directory from making the root look like another directory.
  AutomationRun command_run() {
    AutomationRun run;
    run.id = kRunId;
    run.automation.workspace = util::canonical(repo_.root()).value().string();
    run.automation.config.name = "Checks";
    run.automation.config.execution = Execution{Execution::Command{"/bin/true", {}}};
    run.automation.config.timeout_minutes = 1;
    run.status = RunStatus::Running;
    return run;
  }

  AutomationRun agent_run(AgentName agent) {
    AutomationRun run = command_run();
    run.automation.config.execution = Execution{Execution::Agent{kRunId}};
    workflows::TaskRevision revision;
    revision.config.agent = agent;
    run.revision = revision;
    return run;
  }

  // A run queued for a GitHub event of a watch on `repository`.
  static void for_event(AutomationRun& run, const std::string& remote, const std::string& repository) {
    github_trigger::GithubWatch watch;
    watch.remote = remote;
    watch.repository = repository;
    run.automation.config.trigger.value = github_trigger::Trigger::Github{watch};
    run.trigger = RunTrigger::Github;
    // An empty event is enough, since the rows that use it are refused over the remote or the
    // agent.
    run.trigger_event = github_trigger::GithubEvent{};
  }

  corvandel::testing::GitRepo repo_;
  // Has to stay ahead of bin_, path_ and store_dir_: members are initialised in order of
  // declaration, and these are derived from it.
  corvandel::testing::TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  // The stub directory comes first, so its gh is found before an installed one, while the old PATH
  // behind it still leads to git.
  corvandel::testing::ScopedEnv path_{"PATH", bin_.string() + ":" + std::string(std::getenv("PATH"))};
  fs::path store_dir_ = dir_ / "tasks";
  std::optional<workflows::WorkflowStore> store_;
};

TEST_F(ExecuteChecksTest, RefusalsBeforeAnythingIsMade) {
  const std::string copilot =
      "GitHub triggers need a provider with an enforced sandbox or approval gate. copilot has none, so it cannot act "
      "on issue or pull request text. Choose a task that uses Codex, Claude or Antigravity, or trigger on a schedule "
      "instead";
  struct Case {
    const char* name;
    std::function<void(AutomationRun&)> change;
    std::string error;
    bool cancelled = false;
  };
  const Case cases[] = {
      {"project gone", [&](AutomationRun& run) { run.automation.workspace = (dir_ / "gone").string(); },
       "Project is unavailable"},
      {"remote renamed", [&](AutomationRun& run) { for_event(run, "upstream", "owner/name"); },
       "Choose a configured GitHub remote"},
      {"remote moved", [&](AutomationRun& run) { for_event(run, "origin", "owner/other"); },
       "GitHub remote changed after this event was queued. Inspect the definition before retrying"},
      {"ungated agent on an event",
       [&](AutomationRun& run) {
         // Replaces the whole run, so it has to come before for_event, whose trigger and event
         // would otherwise be lost.
         run = agent_run(AgentName::Copilot);
         // The remote's letter case does not matter.
         for_event(run, "origin", "OWNER/name");
       },
       copilot},
      {"no revision",
       [&](AutomationRun& run) {
         // The execution still names an agent, but the revision that goes with it is taken away.
         run = agent_run(AgentName::Claude);
         run.revision.reset();
       },
       "Saved task revision is unavailable"},
      {"not the repository root",
       [&](AutomationRun& run) {
         // The directory has to exist, so that the refusal is about not being the root and not
         // about an unavailable project.
         fs::create_directories(repo_.root() / "sub");
         run.automation.workspace = (util::canonical(repo_.root()).value() / "sub").string();
       },
       "Choose the repository root for automated runs"},
      {"cancelled before git", [](AutomationRun&) {},
       "Worktree preparation was cancelled or exceeded its time limit", true},
  };
  for (const Case& c : cases) {
    AutomationRun run = command_run();
    c.change(run);
    // Set before execute starts, so in the cancelled row an otherwise acceptable run stops at
    // worktree preparation.
    const std::atomic<bool> cancel{c.cancelled};
    auto executed = execute(store_dir_, *store_, run, cancel);
    ASSERT_FALSE(executed) << c.name;
    EXPECT_EQ(executed.error().message(), c.error) << c.name;
    // Checks both the record and the disk, as either one alone could still show a half-made
    // worktree.
    EXPECT_EQ(run.worktree, std::nullopt) << c.name;
    EXPECT_FALSE(fs::exists(store_dir_ / "automation-worktrees" / kRunId)) << c.name;
  }
}

}  // namespace
}  // namespace corvandel::automations::runner
