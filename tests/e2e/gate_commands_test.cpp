// The quality gate's commands through the command harness, a whole process
// with private HOME, XDG folders and CORVANDEL_HOME, on temporary git
// repositories: a turn kept, asked and declined, asked and confirmed; a
// command that came with the repository runs only once confirmed; a
// discard confirmed after the worktree moved is refused.
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/process.h"
#include "tests/support/command_harness.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace util = corvandel::util;
using corvandel::testing::GitRepo;
using corvandel::testing::read_file;
using corvandel::testing::write_file;
using nlohmann::json;

// Each test sends the harness named commands with JSON arguments, then checks the reply together
// with what happened on disk and in git. A turn is gate_begin, edits made straight in the
// repository, then gate_finish, whose reply holds either a ledger row or a pendingId for
// gate_confirm_discard to settle. Commands, commits and rows carry over from one turn to the next
// within a test, so the steps depend on their order.
class GateHarness : public corvandel::testing::CommandHarness {
 public:
  explicit GateHarness(const fs::path& dir) : CommandHarness(CORVANDEL_HARNESS_BINARY, dir) {}
};

class GateCommands : public ::testing::Test {
 protected:
  // The members below are initialised from repo, so it has to be declared first. Destruction runs
  // in reverse, which ends the harness before the repository goes.
  GitRepo repo;
  GateHarness harness{repo.dir() / "harness"};
  std::string workdir = repo.root().string();

  // The project root and the workdir are the same path, so the turns run in the repository's main
  // checkout.
  json begin(const std::string& thread = "thread") {
    return harness.result_of("gate_begin", {{"threadId", thread}, {"projectRoot", workdir}, {"workdir", workdir}});
  }
  // The agent is reported as successful and not cancelled, so the gate command decides how the
  // turn ends. The thread has to match the one given to begin.
  json finish(const std::string& thread = "thread") {
    return harness.result_of("gate_finish",
                             {{"threadId", thread}, {"agentOk", true}, {"cancelled", false}, {"logTail", ""}});
  }
  // Goes through result_of, so it suits answers that are expected to succeed; the refused ones
  // call error_of themselves.
  json answer(const json& pending_id, bool confirmed) {
    return harness.result_of("gate_confirm_discard",
                             {{"workdir", workdir}, {"pendingId", pending_id}, {"confirmed", confirmed}});
  }
  json rows() { return harness.result_of("gate_rows", {{"workdir", workdir}}); }
};

TEST_F(GateCommands, ATurnIsKeptOrAskedAndTheAnswerIsCarriedOut) {
  EXPECT_EQ(harness.result_of("gate_command", {{"workdir", workdir}}), (json{{"command", ""}}));
  EXPECT_EQ(rows(), json::array());
  EXPECT_EQ(harness.result_of("gate_pending", {{"workdir", workdir}}), nullptr);
  // A finish without a begin is an ordinary result marked skipped, not an error. The parsed value
  // is dropped because the next check reads the raw reply.
  finish("never-begun");
  // Matching the raw text pins the order of the members and the explicit nulls; comparing parsed
  // objects would ignore the order.
  EXPECT_NE(harness.last_line().find(R"("result":{"skipped":true,"passed":false,"exitCode":null,"durationMs":0,)"
                                     R"("prompt":null,"pendingId":null,"row":null})"),
            std::string::npos)
      << harness.last_line();

  // The spaces around the command are trimmed before it is stored, as the next read shows.
  EXPECT_EQ(harness.result_of("gate_set_command", {{"workdir", workdir}, {"command", " test -f ok "}}), nullptr);
  EXPECT_EQ(harness.result_of("gate_command", {{"workdir", workdir}}), (json{{"command", "test -f ok"}}));
  EXPECT_EQ(harness.error_of("gate_set_command", {{"workdir", workdir}, {"command", "true\nrm -rf ~"}}),
            "A quality gate command is one local line of at most 2000 bytes");
  // The refused two-line command left the earlier one in place.
  EXPECT_EQ(read_file(repo.root() / ".corvandel/gate.json"), R"({"command":"test -f ok"})");

  // Kept: the command passes, the turn becomes a commit.
  const std::string first = repo.head();
  EXPECT_EQ(begin(), nullptr);
  // Another thread is refused too: the open run belongs to the worktree, not to the thread.
  EXPECT_EQ(harness.error_of("gate_begin", {{"threadId", "other"}, {"projectRoot", workdir}, {"workdir", workdir}}),
            "A quality gate run is already in progress for this worktree");
  // A run is still open at this point, so getting this message shows that the thread id is checked
  // before the worktree's run.
  EXPECT_EQ(harness.error_of("gate_begin", {{"threadId", ""}, {"projectRoot", workdir}, {"workdir", workdir}}),
            "A gate run needs a thread id");
  repo.write("tracked.txt", "kept\n");
  // The command tests for this file, so creating it makes the gate pass.
  repo.write("ok", "");
  json kept = finish();
  EXPECT_EQ(kept["row"]["status"], "keep") << kept.dump();
  EXPECT_EQ(kept["row"]["commit"], repo.head());
  EXPECT_NE(repo.head(), first);
  EXPECT_EQ(repo.status(), "");  // the ledger is the gate's own, ignored by its folder

  // Asked and declined: the changes stay.
  fs::remove(repo.root() / "ok");
  // Removing ok makes the command exit 1 and leaves the worktree changed before the turn starts;
  // begin accepts that.
  EXPECT_EQ(begin(), nullptr);
  repo.write("tracked.txt", "declined\n");
  json asked = finish();
  EXPECT_EQ(asked["prompt"],
            "Quality gate failed (exit 1). Discard these changes and reset the worktree to the last kept commit?");
  EXPECT_EQ(asked["row"], nullptr);
  EXPECT_EQ(harness.result_of("gate_pending", {{"workdir", workdir}}),
            (json{{"id", asked["pendingId"]}, {"threadId", "thread"}, {"prompt", asked["prompt"]}}));
  EXPECT_EQ(answer(asked["pendingId"], false), nullptr);
  EXPECT_EQ(read_file(repo.root() / "tracked.txt"), "declined\n");
  EXPECT_EQ(harness.result_of("gate_pending", {{"workdir", workdir}}), nullptr);
  // The declined question is used up, so its id cannot be confirmed later.
  EXPECT_EQ(harness.error_of("gate_confirm_discard",
                             {{"workdir", workdir}, {"pendingId", asked["pendingId"]}, {"confirmed", true}}),
            "Nothing is waiting to discard");

  // Asked and confirmed: back to the last kept commit.
  const std::string kept_head = repo.head();
  // The declined changes are still present and ok is still missing, so this turn fails as well.
  EXPECT_EQ(begin(), nullptr);
  // An untracked file: the empty status after the discard shows that such files are removed, along
  // with the declined edit from the turn before.
  repo.write("scratch.txt", "agent");
  json discard = answer(finish()["pendingId"], true);
  EXPECT_EQ(discard["status"], "discard");
  EXPECT_EQ(discard["description"], "Gate failed (exit 1); discarded after confirm");
  EXPECT_EQ(repo.head(), kept_head);
  EXPECT_EQ(repo.status(), "");

  // Four finishes leave two rows, oldest first: the skipped one and the declined one record
  // nothing.
  json listed = rows();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["status"], "keep");
  EXPECT_EQ(listed[1], discard);
}

TEST_F(GateCommands, ACommandThatCameWithTheRepositoryRunsOnlyOnceConfirmed) {
  // Writing the file directly, without gate_set_command, is what leaves the command unconfirmed.
  // If it ran, it would leave the file ran behind as evidence.
  write_file(repo.root() / ".corvandel/gate.json", R"({"command":"touch ran"})");
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "ships a gate"});
  EXPECT_EQ(begin(), nullptr);
  repo.write("tracked.txt", "agent\n");
  json refused = finish();
  // The refusal comes at finish, as a row with status crash, while begin succeeded.
  EXPECT_EQ(refused["row"]["status"], "crash");
  EXPECT_EQ(refused["row"]["description"],
            "Quality gate command not confirmed for this worktree; nothing ran and the changes are kept");
  EXPECT_EQ(refused["row"]["command"], "touch ran");
  EXPECT_FALSE(fs::exists(repo.root() / "ran"));
  EXPECT_EQ(read_file(repo.root() / "tracked.txt"), "agent\n");

  // The panel's confirmation sets the same command again.
  EXPECT_EQ(harness.result_of("gate_set_command", {{"workdir", workdir}, {"command", refused["row"]["command"]}}),
            nullptr);
  EXPECT_EQ(begin(), nullptr);
  repo.write("tracked.txt", "agent again\n");
  EXPECT_EQ(finish()["row"]["status"], "keep");
  EXPECT_TRUE(fs::exists(repo.root() / "ran"));
}

TEST_F(GateCommands, ADiscardConfirmedAfterTheWorktreeMovedIsRefused) {
  EXPECT_EQ(harness.result_of("gate_set_command", {{"workdir", workdir}, {"command", "false"}}), nullptr);
  EXPECT_EQ(begin(), nullptr);
  repo.write("tracked.txt", "agent\n");
  json asked = finish();
  // The same file changes again after the question, so a list of changed paths would look
  // identical; only its content tells the two states apart.
  repo.write("tracked.txt", "the user's own edit\n");
  EXPECT_EQ(harness.error_of("gate_confirm_discard",
                             {{"workdir", workdir}, {"pendingId", asked["pendingId"]}, {"confirmed", true}}),
            "The worktree changed after the quality gate asked; review it again before discarding");
  EXPECT_EQ(read_file(repo.root() / "tracked.txt"), "the user's own edit\n");
  // A refused discard keeps the question open under the same id and adds no row.
  EXPECT_EQ(harness.result_of("gate_pending", {{"workdir", workdir}})["id"], asked["pendingId"]);
  EXPECT_EQ(rows(), json::array());
}

// Without a git identity the passing turn cannot be committed: the finish
// says so, and says why in git's own words.
TEST_F(GateCommands, AKeepThatFailsNamesItsCause) {
  repo.git({"config", "--unset", "user.name"});
  repo.git({"config", "--unset", "user.email"});
  // With user.useConfigOnly git does not guess an identity from the login and host names, so the
  // commit fails.
  repo.git({"config", "user.useConfigOnly", "true"});
  EXPECT_EQ(harness.result_of("gate_set_command", {{"workdir", workdir}, {"command", "true"}}), nullptr);
  EXPECT_EQ(begin(), nullptr);
  repo.write("tracked.txt", "agent\n");
  // Calls the command directly because finish() expects a result.
  const std::string error = harness.error_of(
      "gate_finish", {{"threadId", "thread"}, {"agentOk", true}, {"cancelled", false}, {"logTail", ""}});
  EXPECT_TRUE(error.starts_with("could not keep the changes that passed the quality gate: ")) << error;
  EXPECT_NE(error.find("Please tell me who you are"), std::string::npos) << error;
}

}  // namespace
