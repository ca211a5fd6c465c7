// The hooks as their callers in lower layers reach them, through the seam
// the bridge installs: a terminal task launch that pastes its prompt, and
// the end of a dot task in its worktree.
#include <gtest/gtest.h>

#include "core/agents/memory_bridge/memory_bridge.h"
#include "core/dot/run/worktree_run.h"
#include "core/dot/task_log/task_log.h"
#include "core/memory/memory_bridge/hooks.h"
#include "core/terminal/terminal/launch.h"
#include "tests/core/dot/run/run_fixture.h"
#include "tests/core/memory/memory_bridge/bridge_fixture.h"
#include "tests/support/fake_agent.h"

namespace corvandel::memory_bridge {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using corvandel::testing::read_file;
using corvandel::testing::write_file;

// The base part is built before a derived fixture's members and destroyed after them, so the hooks
// are in place first and the recall hook is emptied last; left set, it would reach into later
// tests of the same process.
class Installed : public ::testing::Test {
 protected:
  Installed() { hooks::install(); }
  ~Installed() override { set_recall({}); }
};

// The order of the members matters: the fake agent lives below the world's root, and the variable
// takes its name and value from the fake agent.
class TerminalLaunchRecall : public Installed {
 protected:
  testing::BridgeWorld world_;
  corvandel::testing::FakeAgent kimi_{AgentName::Kimi, world_.root() / "fake-kimi"};
  corvandel::testing::ScopedEnv kimi_bin_{kimi_.override_variable(), kimi_.path().string()};
};

TEST_F(TerminalLaunchRecall, ATaskPastedIntoKimiCarriesTheRecalledMemory) {
  world_.configure("files");
  write_file(world_.project() / "CLAUDE.md", "Migrations run with make migrate.\n\nUnrelated advice.");
  auto launch = terminal::TerminalLaunch::prepare_task(AgentName::Kimi, world_.project(), "write the migrations");
  ASSERT_TRUE(launch) << launch.error().full_message();
  // Recall picks the paragraph that shares words with the task and leaves the unrelated one out.
  // The memory stands between the preamble and a blank line, and the task text closes the prompt
  // unchanged.
  EXPECT_EQ(launch->initial_prompt, std::string(hooks::kRecallPreamble) +
                                        "Migrations run with make migrate.\n\nwrite the migrations");

  // With kimi named in native_capture the same launch pastes the bare task, though the memory file
  // still matches it.
  world_.configure("files", "kimi");
  auto captured = terminal::TerminalLaunch::prepare_task(AgentName::Kimi, world_.project(), "write the migrations");
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->initial_prompt, "write the migrations");
}

class DotTaskEnd : public Installed {
 protected:
  DotTaskEnd() {
    world_.install_note_model();
    // This config goes to the run fixture's home, not to the one world_.configure() writes. Its
    // claude/ model is answered by the fake claude installed just above.
    write_file(fixture_.home() / "config.toml",
               "[memory]\nbackend = \"files\"\nnote_model = \"claude/haiku\"\n", 0600);
    report_.id = "job-1";
    report_.task = "Add the feature file";
    report_.project = fixture_.root();
    report_.agent = AgentName::Goose;
    report_.plan.agent = AgentName::Goose;
    report_.plan.prompt = "Create feature.txt.";
    report_.plan.test_command = "make test";
    running_.id = "job-1";
    running_.project = fixture_.root().string();
    running_.agent = "goose";
    running_.task = report_.task;
    running_.result = "running";
  }

  Result<dot::report::Report> run() {
    // Accepts a log line and drops it, so recording cannot be what fails the run.
    const dot::RecordLine record = [](const dot::task_log::TaskLine&) -> Result<void> { return {}; };
    return dot::run_in_worktree(report_, dot::run::testing::goose_routes(), fixture_.agent(), fixture_.root(), record,
                                running_, dot::Finishing{});
  }

  testing::BridgeWorld world_;
  dot::run::testing::RunFixture fixture_;
  dot::report::Report report_;
  dot::task_log::TaskLine running_;
};

TEST_F(DotTaskEnd, TheFinishedTaskLeavesASessionNoteInTheProject) {
  fixture_.step(1, "echo feature > feature.txt\n");
  auto report = run();
  ASSERT_TRUE(report) << report.error().full_message();
  // One prompt for the whole task, and its session part is the agent's answer from step 1.
  ASSERT_EQ(world_.note_calls(), 1);
  EXPECT_TRUE(world_.note_prompt(1).ends_with("Session:\nagent answer 1\n")) << world_.note_prompt(1);
  EXPECT_EQ(read_file(fixture_.root() / ".corvandel" / "bridge-notes.md"),
            "## session note\n\n- note one\n- note two\n\n");
  // memory.md gets the same note folded to one line: the newline between the two bullets becomes a
  // space.
  EXPECT_NE(read_file(fixture_.root() / ".corvandel" / "memory.md").find("- bridge note: - note one - note two"),
            std::string::npos);
}

}  // namespace
}  // namespace corvandel::memory_bridge
