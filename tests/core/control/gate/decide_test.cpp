// The gate's decisions after a turn, and the two guards around them: a gate
// file runs only when the user set or confirmed its bytes, and a discard
// confirmed late is refused when the worktree moved since the question.
#include <gtest/gtest.h>

#include "core/control/gate/gate.h"
#include "core/control/gate/run.h"
#include "tests/support/git_fixture.h"

namespace corvandel::gate::decide {
namespace {

using corvandel::testing::GitRepo;
using corvandel::testing::read_file;
using corvandel::testing::ScopedEnv;
using corvandel::testing::write_file;

const std::string kChangedPrompt =
    "The quality gate file changed during the run, so this work cannot be kept. Discard these changes and reset the "
    "worktree to the last kept commit?";

// Members are public because the case tables hold lambdas that reach them through a GateDecide&,
// which protected access from a derived test class would not allow. repo comes before home, whose
// value is built from its folder.
class GateDecide : public ::testing::Test {
 public:
  GitRepo repo;
  ScopedEnv home{"CORVANDEL_HOME", (repo.dir() / "home").string()};

  // write_command() also records the bytes as confirmed, which a file from ship_command() lacks.
  // ASSERT_TRUE needs a void function, and its failure here does not by itself end the calling
  // test.
  void set_command(const std::string& command) { ASSERT_TRUE(write_command(repo.root(), command)); }
  // A gate file that came with the repository, not through the settings.
  void ship_command(const std::string& command) {
    // The command is pasted in unescaped, so it must not hold quotes or backslashes.
    write_file(repo.root() / ".corvandel/gate.json", R"({"command":")" + command + R"("})");
  }
  // Plays one whole turn: begins the run, does the work and finishes with the agent's result. The
  // run is keyed by thread and must be gone afterwards, so that the next turn can use the same
  // key. The checks are EXPECTs because the function returns a value; an empty result stands for a
  // failed finish.
  FinishResult turn(const std::function<void()>& work, bool agent_ok = true, const std::string& tail = "") {
    auto begun = begin_run("thread", repo.root(), repo.root());
    EXPECT_TRUE(begun) << begun.error().message();
    work();
    auto result = finish_run("thread", agent_ok, false, tail);
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_FALSE(lookup_run("thread"));
    return result ? *result : FinishResult{};
  }
  // A new content each time: a kept turn leaves its edit in HEAD.
  void edit() { repo.write("tracked.txt", "edited " + std::to_string(++edits) + "\n"); }
  int edits = 0;
};

TEST_F(GateDecide, EachEndingOfATurnGetsItsOwnOutcome) {
  struct Case {
    std::string name;
    std::optional<std::string> command;  // set through the settings
    std::function<void(GateDecide&)> work;
    bool agent_ok;
    std::optional<GateStatus> status;  // none: asked or skipped
    std::string description;           // row's, or the question's prompt
  };
  // The edited gate file differs from the confirmed command by one trailing space, so a change
  // counts even when the command does the same. A gate killed by a signal shows as exit -1. In the
  // last case the gate would pass, but the agent's failure decides first.
  const std::vector<Case> cases = {
      {"nothing changed", "exit 1", [](GateDecide&) {}, true, std::nullopt, ""},
      {"no command", std::nullopt, [](GateDecide& t) { t.edit(); }, true, std::nullopt, ""},
      {"passed", "test -f tracked.txt", [](GateDecide& t) { t.edit(); }, true, GateStatus::Keep, "Gate passed (exit 0)"},
      {"failed", "exit 3", [](GateDecide& t) { t.edit(); }, true, std::nullopt,
       "Quality gate failed (exit 3). Discard these changes and reset the worktree to the last kept commit?"},
      {"signalled", "kill -KILL $$", [](GateDecide& t) { t.edit(); }, true, std::nullopt,
       "Quality gate failed (exit -1). Discard these changes and reset the worktree to the last kept commit?"},
      {"gate file edited", "true",
       [](GateDecide& t) { write_file(t.repo.root() / ".corvandel/gate.json", R"({"command":"true "})"); }, true,
       std::nullopt, kChangedPrompt},
      {"agent failed", "true", [](GateDecide& t) { t.edit(); }, false, GateStatus::Crash,
       "Agent failed before a gate decision"},
  };
  for (const Case& c : cases) {
    GateDecide& t = *this;
    // The gate file has to be in place before the run begins, or it would count as changed during
    // the run.
    if (c.command) set_command(*c.command);
    const std::string head = repo.head();
    FinishResult result = turn([&] { c.work(t); }, c.agent_ok);
    if (c.status) {
      ASSERT_TRUE(result.row) << c.name;
      EXPECT_EQ(result.row->status, *c.status) << c.name;
      EXPECT_EQ(result.row->description, c.description) << c.name;
      EXPECT_EQ(result.row->commit, repo.head()) << c.name;
      // HEAD moves exactly when the work is kept; a crash row names the commit that was there
      // before.
      EXPECT_EQ(*c.status == GateStatus::Keep, repo.head() != head) << c.name;
    } else if (c.description.empty()) {
      EXPECT_TRUE(result.skipped) << c.name;
    } else {
      EXPECT_EQ(result.prompt, c.description) << c.name;
      EXPECT_EQ((*pending_discard(repo.root()))->id, *result.pending_id) << c.name;
      // Declining answers the question, so it does not stay open into the next case.
      ASSERT_TRUE(confirm_discard(repo.root(), *result.pending_id, false)) << c.name;
    }
    repo.git({"reset", "-q", "--hard", "HEAD"});
    // A reset leaves untracked files, so the gate folder is removed separately; otherwise "no
    // command" would find the previous command.
    fs::remove_all(repo.root() / ".corvandel");
  }
}

TEST_F(GateDecide, AFailedTurnKeepsTheEndOfTheAgentsOutput) {
  set_command("true");
  FinishResult result = turn([&] { edit(); }, false, std::string(100, 'a') + std::string(2000, 'z'));
  ASSERT_TRUE(result.row);
  // 2100 bytes go in and the last 2000 stay, which drops the 100 leading a's.
  EXPECT_EQ(result.row->log_tail, std::string(2000, 'z'));
  // No exit code is recorded, which is different from a code of 0: the agent's failure ended the
  // turn before a gate decision.
  EXPECT_EQ(result.row->exit_code, std::nullopt);
  EXPECT_TRUE(finish_run("no-such-thread", true, false, "")->skipped);
  ASSERT_TRUE(begin_run("thread", repo.root(), repo.root()));
  EXPECT_TRUE(finish_run("thread", true, true, "")->skipped);
  EXPECT_FALSE(lookup_run("thread"));
}

TEST_F(GateDecide, StoredRowsAreToldToTheRegisteredNoteAndQuestionsAreNot) {
  std::vector<GateReport> told;
  set_gate_note([&](const GateReport& report) { told.push_back(report); });
  set_command("exit 2");
  FinishResult asked = turn([&] { edit(); });
  // A question is not yet a stored row, so there is nothing to report until it is confirmed.
  EXPECT_TRUE(told.empty());
  ASSERT_TRUE(confirm_discard(repo.root(), *asked.pending_id, true));
  // The callback refers to the local vector, so it has to be unregistered before that goes out of
  // scope.
  set_gate_note(nullptr);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].status, GateStatus::Discard);
  EXPECT_EQ(told[0].thread_id, "thread");
  EXPECT_EQ(told[0].command, "exit 2");
  EXPECT_EQ(told[0].description, "Gate failed (exit 2); discarded after confirm");
}

TEST_F(GateDecide, AnInvalidGateFileIsACrashNotAFailure) {
  // The JSON breaks off after the key. The result is a row and not a question, so the work is not
  // put up for discard.
  write_file(repo.root() / ".corvandel/gate.json", "{\"command\":");
  FinishResult result = turn([&] { edit(); });
  ASSERT_TRUE(result.row);
  EXPECT_EQ(result.row->status, GateStatus::Crash);
  EXPECT_EQ(result.row->description, "Quality gate file must be JSON with a command");
}

TEST_F(GateDecide, ARepositoryShippedCommandRunsOnlyOnceTheUserConfirmsItsBytes) {
  GitRepo elsewhere("elsewhere");
  struct Case {
    std::string name;
    std::function<void(GateDecide&)> confirm;
    bool runs;
  };
  // A confirmation holds for one folder and one exact text. The third case confirms "touch ran"
  // and then ships it with two spaces, which the shell runs alike but which is other bytes.
  const std::vector<Case> cases = {
      {"never confirmed", [](GateDecide&) {}, false},
      {"confirmed for another folder",
       [&](GateDecide&) { ASSERT_TRUE(write_command(elsewhere.root(), "touch ran")); }, false},
      {"confirmed, then edited outside",
       [](GateDecide& t) {
         t.set_command("touch ran");
         t.ship_command("touch  ran");
       },
       false},
      {"confirmed here", [](GateDecide& t) { t.set_command("touch ran"); }, true},
  };
  for (const Case& c : cases) {
    ship_command("touch ran");
    c.confirm(*this);
    FinishResult result = turn([&] { edit(); });
    ASSERT_TRUE(result.row) << c.name;
    // The file "ran" shows whether the command was executed, independently of what the row
    // reports.
    EXPECT_EQ(fs::exists(repo.root() / "ran"), c.runs) << c.name;
    if (c.runs) {
      EXPECT_EQ(result.row->status, GateStatus::Keep) << c.name;
    } else {
      EXPECT_EQ(result.row->status, GateStatus::Crash) << c.name;
      EXPECT_EQ(result.row->description, kUnconfirmedDescription) << c.name;
      // The agent's edit stays in place when the command is refused; "first\n" is the text before
      // it.
      EXPECT_NE(read_file(repo.root() / "tracked.txt"), "first\n") << c.name;
    }
    repo.git({"reset", "-q", "--hard", "HEAD"});
    repo.git({"clean", "-qfdx"});
    // Resetting the worktree does not withdraw a confirmation, so its record is deleted to start
    // the next case unconfirmed.
    fs::remove(trust::confirmed_file());
  }
}

TEST_F(GateDecide, AWorktreeRunMatchesTheCommandConfirmedForItsProject) {
  set_command("touch ran");
  // The gate file is committed so that the new worktree checks it out. The confirmation was made
  // for the project's folder, which begin_run() takes separately from the worktree, and it covers
  // the same bytes there.
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "gate"});
  const fs::path worktree = repo.dir() / "worktree";
  repo.git({"worktree", "add", "-q", worktree.string()});
  ASSERT_TRUE(begin_run("agent", repo.root(), worktree));
  write_file(worktree / "tracked.txt", "agent\n");
  FinishResult result = *finish_run("agent", true, false, "");
  ASSERT_TRUE(result.row);
  EXPECT_EQ(result.row->status, GateStatus::Keep);
  EXPECT_TRUE(fs::exists(worktree / "ran"));
}

TEST_F(GateDecide, AConfirmedDiscardRestoresTheGateFileAndRecordsTheRow) {
  // The start without a gate file comes first: the round with one leaves it in place, and the
  // other expects to find none at its end.
  for (const std::optional<std::string>& start : {std::optional<std::string>(), std::optional<std::string>(R"({"command":""})")}) {
    if (start) write_file(repo.root() / ".corvandel/gate.json", *start);
    const std::string head = repo.head();
    // A tracked edit, a new file and a rewritten gate file: the discard has to undo all three
    // kinds of change.
    FinishResult asked = turn([&] {
      edit();
      repo.write("scratch.txt", "agent");
      write_file(repo.root() / ".corvandel/gate.json", R"({"command":"true"})");
    });
    ASSERT_TRUE(asked.pending_id);
    // Confirming in another worktree changes nothing there.
    GitRepo other("other");
    EXPECT_EQ(confirm_discard(other.root(), *asked.pending_id, true).error().message(),
              "Nothing is waiting to discard");
    std::optional<run::GateRow> row = *confirm_discard(repo.root(), *asked.pending_id, true);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id, *asked.pending_id);
    EXPECT_EQ(row->status, GateStatus::Discard);
    EXPECT_EQ(row->description, "Gate file changed during the run; discarded after confirm");
    EXPECT_EQ(repo.head(), head);
    EXPECT_EQ(read_file(repo.root() / "tracked.txt"), "first\n");
    EXPECT_FALSE(fs::exists(repo.root() / "scratch.txt"));
    EXPECT_EQ(fs::exists(repo.root() / ".corvandel/gate.json"), start.has_value());
    if (start) {
      EXPECT_EQ(read_file(repo.root() / ".corvandel/gate.json"), *start);
    }
    EXPECT_FALSE(*pending_discard(repo.root()));
    EXPECT_EQ(run::list_rows(repo.root())->back().id, row->id);
  }
}

TEST_F(GateDecide, ALateDiscardIsRefusedWhenTheWorktreeMovedSinceTheQuestion) {
  set_command("exit 1");
  struct Case {
    std::string name;
    std::function<void(GateDecide&)> move;
  };
  // The second case leaves git status as it was at the question, so comparing status lines would
  // miss it. The commit leaves the files' bytes alone and moves HEAD instead.
  const std::vector<Case> cases = {
      {"tracked edit", [](GateDecide& t) { t.repo.write("tracked.txt", "later\n"); }},
      {"same status, other bytes", [](GateDecide& t) { t.edit(); }},
      {"new file", [](GateDecide& t) { t.repo.write("later.txt", "x"); }},
      {"commit", [](GateDecide& t) { t.repo.git({"commit", "-q", "-am", "later"}); }},
  };
  for (const Case& c : cases) {
    FinishResult asked = turn([&] { edit(); });
    ASSERT_TRUE(asked.pending_id) << c.name;
    c.move(*this);
    // Read after the move, since the commit case changes HEAD itself.
    const std::string head = repo.head();
    auto refused = confirm_discard(repo.root(), *asked.pending_id, true);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(),
              "The worktree changed after the quality gate asked; review it again before discarding")
        << c.name;
    EXPECT_EQ(repo.head(), head) << c.name;
    EXPECT_NE(read_file(repo.root() / "tracked.txt"), "first\n") << c.name;
    // The refusal keeps the question open, and declining it works even though the worktree moved.
    EXPECT_EQ((*pending_discard(repo.root()))->id, *asked.pending_id) << c.name;
    ASSERT_TRUE(confirm_discard(repo.root(), *asked.pending_id, false)) << c.name;
    repo.git({"reset", "-q", "--hard", "HEAD"});
    // -e spares the gate folder, because the command is set once, before the loop.
    repo.git({"clean", "-qfd", "-e", ".corvandel"});
  }
}

}  // namespace
}  // namespace corvandel::gate::decide
