/*
 * Checks what is kept once a dot task ends: its report becomes a ledger receipt, its summary may
 * become remembered facts, and its state becomes a line for the task log. The tests start from the
 * same finished report and change the fields that matter to a case. Ledger and memory work on real
 * files in a temporary folder, while the model call is replaced by an object that returns a fixed
 * answer and keeps what it was asked.
 */
#include "core/dot/finish/finish.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/util/digest.h"
#include "core/dot/memory/memory.h"
#include "core/work/ledger/ledger.h"
#include "tests/support/test_support.h"

namespace corvandel::dot::finish {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// Builds a successful report with branch, worktree, tests and summary filled in, so a test can
// reset one of them and see only that effect. The worktree folder is named but not created.
report::Report done_report(const fs::path& project) {
  report::Report r;
  r.id = "job-1";
  r.task = "add a --verbose flag";
  r.project = project;
  r.brain = "claude (sonnet, your subscription)";
  r.agent = model::AgentName::Codex;
  r.status = report::Status::Done;
  r.files_changed = 2;
  r.tests = report::TestSummary{"cargo test", true};
  r.worktree = project / "wt";
  r.branch = "corvandel/chat/abcd1234";
  r.plan.project = project.string();
  r.plan.prompt = "Add the flag.";
  r.summary = "Added --verbose.";
  return r;
}

TEST(WriteReceipt, DoneAndFailedReportsFillEveryField) {
  TempDir dir;
  const report::Report done = done_report(dir.path());
  auto done_id = write_receipt(done, dir.path(), "base123");
  ASSERT_TRUE(done_id) << done_id.error().full_message();

  report::Report failed = done;
  failed.id = "job-2";
  failed.status = report::Status::Failed;
  failed.branch.reset();
  failed.worktree.reset();
  auto failed_id = write_receipt(failed, dir.path(), "base456");
  ASSERT_TRUE(failed_id);

  auto entries = ledger::list(dir.path(), std::nullopt).value();
  ASSERT_EQ(entries.size(), 2u);
  // The test does not rely on the order in which the ledger lists its entries, so each receipt is
  // found by the id that write_receipt returned.
  const ledger::LedgerEntry& first = entries[0].id == *done_id ? entries[0] : entries[1];
  const ledger::LedgerEntry& second = entries[0].id == *done_id ? entries[1] : entries[0];

  // Starting from a copy of the stored entry makes the fields not set below, such as the id, equal
  // by construction. Only the fields assigned here are really checked, so a new ledger field needs
  // its own line.
  ledger::LedgerEntry expected = first;
  expected.kind = "dot";
  expected.status = ledger::LedgerStatus::acked();
  expected.source_agent = "dot:claude (sonnet, your subscription)";
  expected.source_session = "job-1";
  expected.target_agent = "codex";
  expected.workspace = dir.path().string();
  expected.git_branch = "corvandel/chat/abcd1234";
  expected.git_head = "base123";
  expected.handoff_path = (dir.path() / "wt").string();
  expected.prompt_sha256 = util::sha256_hex("Add the flag.");
  expected.fidelity = "full";
  expected.limitations = {};
  expected.redactions = {};
  expected.note_present = false;
  expected.chain_id.reset();
  expected.auto_continue = false;
  expected.memory_fingerprint.reset();
  expected.memory_saved_chars = 0;
  expected.memory_private_dropped = 0;
  EXPECT_EQ(first, expected);
  EXPECT_EQ(first.id.size(), 36u);

  EXPECT_EQ(second.id, *failed_id);
  EXPECT_EQ(second.status, ledger::LedgerStatus::failed(failed.one_line()));
  EXPECT_TRUE(second.status.reason.starts_with("failed, "));
  EXPECT_EQ(second.git_branch, std::nullopt);
  EXPECT_EQ(second.handoff_path, "");
  EXPECT_EQ(second.git_head, "base456");
  // The raw text is searched because a parsed nullopt does not show whether the key was written as
  // null or left out.
  EXPECT_NE(read_file(dir / ".corvandel/ledger.jsonl").find(R"("git_branch":null)"), std::string::npos);
}

TEST(WriteReceipt, LedgerErrorsAreReturned) {
  TempDir dir;
  fs::create_directories(dir / "real");
  // The link leads to a real directory, so a check that follows links would accept it; the refusal
  // has to look at the link itself.
  fs::create_directory_symlink(dir / "real", dir / ".corvandel");
  auto id = write_receipt(done_report(dir.path()), dir.path(), "base");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "Ledger storage must be a real directory");
}

// A brain that answers one text and records what it was asked.
struct FakeBrain {
  Result<std::string> answer;
  std::vector<std::string> prompts;
  std::vector<std::string> roles;
  std::vector<std::chrono::nanoseconds> limits;

  // The returned function holds a pointer to this object, so the brain must stay alive and in
  // place while it is used. A failed answer still comes back with a turn, which lets a test tell a
  // failed call from one that was not made.
  Ask ask() {
    return [this](const fs::path&, std::string_view prompt, std::chrono::nanoseconds limit, std::string role,
                  std::optional<routing::TaskKind>) {
      prompts.emplace_back(prompt);
      roles.push_back(role);
      limits.push_back(limit);
      turns::TurnRecord turn;
      turn.id = "trn_memory";
      turn.role = role;
      return Asked{answer, turn};
    };
  }
};

TEST(Remember, MergesAtMostThreeFactsAndNeverACommand) {
  TempDir dir;
  write_file(dir / ".corvandel/memory.md", "# notes\n- stack: go\n");
  // The word before the JSON shows that the object is found inside other text. Of the five facts,
  // "test command" is refused without using up a place, "stack" replaces the stored go with rust,
  // "style" and "db" are added, and "ci" falls past the limit of three.
  FakeBrain brain{R"(ok {"facts": [{"key": "test command", "value": "make"}, {"key": "stack", "value": "rust"},
                 {"key": "style", "value": "tabs"}, {"key": "db", "value": "sqlite"}, {"key": "ci", "value": "gh"}]})",
                  {}, {}, {}};
  auto turn = remember(brain.ask(), dir.path(), done_report(dir.path()), routing::TaskKind::Implementation);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->id, "trn_memory");
  EXPECT_EQ(brain.roles, std::vector<std::string>{"memory"});
  EXPECT_EQ(brain.limits, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(180)});
  ASSERT_EQ(brain.prompts.size(), 1u);
  EXPECT_NE(brain.prompts[0].find("Existing project memory:\n# notes\n- stack: go\n\nTask:\nadd a --verbose flag\n\n"
                                  "Outcome Corvandel saw:\n" +
                                  done_report(dir.path()).one_line() +
                                  "\n\nWhat the agent reported:\nAdded --verbose.\n"),
            std::string::npos);
  EXPECT_EQ(memory::facts(read_file(dir / ".corvandel/memory.md")),
            (std::vector<memory::Fact>{{"stack", "rust"}, {"style", "tabs"}, {"db", "sqlite"}}));
}

TEST(Remember, QuietEndings) {
  TempDir dir;
  // No summary: nothing is asked, no turn.
  report::Report silent = done_report(dir.path());
  silent.summary.reset();
  FakeBrain unused{std::string("{}"), {}, {}, {}};
  EXPECT_EQ(remember(unused.ask(), dir.path(), silent, std::nullopt), std::nullopt);
  EXPECT_TRUE(unused.prompts.empty());

  // A failed call still gives its turn, and nothing is written.
  FakeBrain failing{fail("brain claude returned no text"), {}, {}, {}};
  auto turn = remember(failing.ask(), dir.path(), done_report(dir.path()), std::nullopt);
  ASSERT_TRUE(turn);
  EXPECT_EQ(memory::facts(memory::read(memory::project_file(dir.path())).value()), std::vector<memory::Fact>{});

  // A memory that cannot be read: nothing is asked.
  TempDir broken;
  // Making memory.md a directory forces the read to fail even for root, which taking away
  // permissions would not.
  fs::create_directories(broken / ".corvandel/memory.md/inside");
  FakeBrain not_asked{std::string("{}"), {}, {}, {}};
  EXPECT_EQ(remember(not_asked.ask(), broken.path(), done_report(broken.path()), std::nullopt), std::nullopt);
  EXPECT_TRUE(not_asked.prompts.empty());
}

TEST(TaskLine, Fields) {
  TempDir dir;
  report::Report report = done_report(dir.path());
  const std::int64_t before = task_log::now();
  task_log::TaskLine line = task_line(report, "running");
  EXPECT_GE(line.ts, before);
  EXPECT_EQ(line, (task_log::TaskLine{"job-1", line.ts, dir.path().string(), "codex", "add a --verbose flag",
                                      "running", "branch corvandel/chat/abcd1234", "", false}));

  report.branch.reset();
  // After trimming, 158 one-byte letters and the two-byte ü fill exactly 160 bytes, so the cut
  // falls right after the ü. In the second case 159 letters put the ü on bytes 160 and 161, and it
  // is dropped whole rather than split.
  report.task = "  " + std::string(158, 'x') + "ü" + std::string(240, 'y') + "\n";
  line = task_line(report, "done, 2 files changed");
  EXPECT_EQ(line.links, "");
  EXPECT_EQ(line.task, std::string(158, 'x') + "ü …[truncated]");
  report.task = "\t" + std::string(159, 'x') + "ü ";
  EXPECT_EQ(task_line(report, "x").task, std::string(159, 'x') + " …[truncated]");
}

}  // namespace
}  // namespace corvandel::dot::finish
