// The conversation store's statements on a real workflow store, with rows
// written the way the store's other clients write them.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/paths.h"
#include "core/work/conversations/conversations.h"
#include "core/work/workflows/workflows.h"
#include "tests/support/conversation_writer.h"
#include "tests/support/test_support.h"

namespace corvandel::conversations {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ConversationWriter;
using corvandel::testing::QueuedConversation;
using corvandel::testing::TempDir;

// Gives each test a store of its own in a temporary folder, seen from two sides. The writer plays
// another client and looks at the rows directly, while store() goes to the functions under test,
// so what one side writes can be checked through the other.
class ConversationStoreTest : public ::testing::Test {
 protected:
  workflows::WorkflowStore& store() { return *store_; }

  std::string queue(const std::string& owner = "scheduler-1", bool cancelled = false) {
    QueuedConversation conversation;
    conversation.workspace = "/p";
    conversation.owner = owner;
    conversation.cancelled = cancelled;
    return writer_.queue(conversation);
  }

  // An ASSERT cannot be used in a function that returns a value. A failed read is therefore
  // reported by the EXPECT, and the test goes on with an empty conversation.
  Conversation load(const std::string& id) {
    auto read = worker_conversation(store(), id);
    EXPECT_TRUE(read) << read.error().full_message();
    return read.value_or(Conversation{});
  }

  // Writes the record with `status` as this program would.
  void move_to(const std::string& id, const std::string& status) {
    // Loading first keeps the row's present turn in the record, since a write for another turn is
    // refused. A failed ASSERT here leaves this helper but not the test that called it.
    Conversation conversation = load(id);
    conversation.status = status;
    auto written = record_conversation(store(), conversation);
    ASSERT_TRUE(written) << written.error().full_message();
  }

  // The order of these members matters. The folder must exist before the path below it is formed,
  // and the writer and the store are both built from that path. Destruction runs the other way, so
  // the store is gone before the temporary folder.
  TempDir dir_;
  fs::path store_dir_ = dir_ / "tasks";
  ConversationWriter writer_{store_dir_};
  std::optional<workflows::WorkflowStore> store_{workflows::WorkflowStore::open(store_dir_).value()};
};

TEST_F(ConversationStoreTest, RecordsUpToTwoMebibytesAndRefusesOneByteMoreLeavingTheRow) {
  const std::string id = queue();
  Conversation conversation = load(id);
  conversation.status = "running";
  // Eight items come to 2 MiB of text; the last is trimmed until the whole
  // record is exactly at the limit (the stamp keeps its 13 digits).
  for (int n = 0; n < 8; ++n) {
    ASSERT_TRUE(conversation.item(Item{std::to_string(n), "agentMessage", "Codex", std::string(kItemTextLimit, 'a'),
                                       "running"}));
  }
  // No item is added after this, so the reference stays valid through the trimming and the added
  // byte below.
  std::string& last = conversation.items.back().text;
  const std::size_t size = write_conversation(conversation).size();
  // Eight texts of 262,144 bytes are 2,097,152 bytes already, and the keys around them push the
  // record over the limit. Without this check the unsigned subtraction below could wrap round.
  ASSERT_GT(size, kRecordLimit);
  // Every "a" takes one byte in the JSON text too, as it needs no escape, so dropping the excess
  // from the text shortens the record by exactly as much.
  last.resize(last.size() - (size - kRecordLimit));
  ASSERT_EQ(write_conversation(conversation).size(), kRecordLimit);

  ASSERT_TRUE(record_conversation(store(), conversation));
  EXPECT_EQ(writer_.record_text(id).size(), kRecordLimit);
  const std::string stored = writer_.record_text(id);

  // One byte past the limit is enough for a refusal, and the row must keep the text stored before
  // it.
  last += "b";
  auto refused = record_conversation(store(), conversation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Conversation reached its 2 MiB history limit; start a new conversation");
  EXPECT_EQ(writer_.record_text(id), stored);
}

TEST_F(ConversationStoreTest, TheSummaryIsTheRecordWithoutItemsPendingRequestsOrChanges) {
  const std::string id = queue();
  Conversation conversation = load(id);
  conversation.status = "waiting";
  conversation.thread_id = "thread-1";
  conversation.changes = " M a.txt\n";
  ASSERT_TRUE(conversation.item(Item{"1/request", "userMessage", "You · turn 1", "hi", "completed"}));
  conversation.pending.push_back(PendingRequest{"q", "command", {{"command", "ls"}}});
  ASSERT_TRUE(record_conversation(store(), conversation));

  nlohmann::json record = writer_.record(id);
  nlohmann::json summary = writer_.summary(id);
  // The record itself must keep its item, or the empty list in the summary would prove nothing.
  EXPECT_EQ(record["items"].size(), 1u);
  EXPECT_EQ(summary["items"], nlohmann::json::array());
  EXPECT_EQ(summary["pending"], nlohmann::json::array());
  EXPECT_EQ(summary["changes"], "");
  // With the three shortened values made equal, the comparison covers every remaining key, so one
  // missing from the summary or differing in it would be noticed.
  record["items"] = summary["items"];
  record["pending"] = summary["pending"];
  record["changes"] = "";
  EXPECT_EQ(summary, record);
  EXPECT_EQ(writer_.status_column(id), "waiting");
  // The write leaves the same time in the caller's conversation as in the row's column.
  EXPECT_EQ(writer_.updated_at_column(id), conversation.updated_at);
}

TEST_F(ConversationStoreTest, ARecordWriteFindingTheRowAtAnotherTurnWritesNothing) {
  const std::string id = queue();
  // This copy is taken before the row moves on, so it still holds the first turn when it is
  // written after the follow-up.
  Conversation conversation = load(id);
  move_to(id, "completed");
  writer_.queue_follow_up(id, "again");
  const std::string stored = writer_.record_text(id);
  conversation.status = "failed";
  auto written = record_conversation(store(), conversation);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "Conversation turn changed while running");
  EXPECT_EQ(writer_.record_text(id), stored);
}

TEST_F(ConversationStoreTest, OnlyOneClaimOfAQueuedUncancelledTurnSucceedsAndItKeepsTheStamp) {
  const std::string id = queue();
  // The stamp is taken before the claim, to compare with the column afterwards.
  const std::int64_t stamp = writer_.updated_at_column(id);
  Conversation starting = load(id);
  starting.status = "starting";
  EXPECT_EQ(claim_conversation(store(), starting).value(), true);
  // The row is no longer queued, so the same claim now gives false. Losing a claim is an ordinary
  // result and not an error.
  EXPECT_EQ(claim_conversation(store(), starting).value(), false);
  // The status is held both in a column and inside the record's JSON, and a claim must change the
  // two together.
  EXPECT_EQ(writer_.status_column(id), "starting");
  EXPECT_EQ(writer_.record(id)["status"], "starting");
  EXPECT_EQ(writer_.updated_at_column(id), stamp);

  const std::string cancelled = queue("scheduler-1", true);
  Conversation other = load(cancelled);
  other.status = "starting";
  EXPECT_EQ(claim_conversation(store(), other).value(), false);
  other.turn = 2;  // a turn the row is not at
  EXPECT_EQ(claim_conversation(store(), other).value(), false);
  EXPECT_EQ(writer_.status_column(cancelled), "queued");
}

TEST_F(ConversationStoreTest, CancelledMeansTheFlagOrARowThatMovedOnAndAMissingRowIsAnError) {
  const std::string id = queue();
  EXPECT_EQ(conversation_cancelled(store(), id, 1).value(), false);
  // The row is at turn 1, so a question about turn 2 is answered as cancelled even though no flag
  // is set.
  EXPECT_EQ(conversation_cancelled(store(), id, 2).value(), true);
  writer_.cancel(id);
  EXPECT_EQ(conversation_cancelled(store(), id, 1).value(), true);
  // The id is well formed but belongs to no row. That is reported as an error, so a caller can
  // tell it from a cancelled turn.
  auto missing = conversation_cancelled(store(), "5f0c8a51-2d6e-4c1f-9b7a-3e2d1c0b9a88", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Query returned no rows");
  EXPECT_FALSE(worker_conversation(store(), "5f0c8a51-2d6e-4c1f-9b7a-3e2d1c0b9a88"));
}

TEST_F(ConversationStoreTest, AnswersAreFoundByTurnAndRequestAndReadStrictly) {
  const std::string id = queue();
  // A request without an answer is a successful read of nothing, so waiting for one needs no error
  // handling.
  EXPECT_EQ(conversation_answer(store(), id, 1, "q").value(), std::nullopt);
  // The same request id under another turn must not be taken for the answer to turn 1.
  writer_.answer(id, 2, "q", nlohmann::json{{"kind", "decision"}, {"accept", true}});
  EXPECT_EQ(conversation_answer(store(), id, 1, "q").value(), std::nullopt);
  writer_.answer(id, 1, "q", nlohmann::json{{"accept", false}, {"kind", "decision"}});
  EXPECT_EQ(conversation_answer(store(), id, 1, "q").value(), (Answer{Answer::Decision{false}}));
  // The answer is passed as text here, with a key the strict reader does not know; the error must
  // name that key.
  writer_.answer(id, 1, "extra", std::string(R"({"kind":"decision","accept":true,"note":"x"})"));
  auto extra = conversation_answer(store(), id, 1, "extra");
  ASSERT_FALSE(extra);
  EXPECT_NE(extra.error().full_message().find("note"), std::string::npos) << extra.error().full_message();
}

TEST_F(ConversationStoreTest, PendingTurnsAreTheOwnersQueuedRowsOldestFirstInInsertionOrderOnTies) {
  const std::string first = queue("me");
  const std::string other_owner = queue("someone-else");
  const std::string second = queue("me");
  const std::string started = queue("me");
  // A turn that has started is no longer pending, so this row must be missing from the list
  // although its owner matches.
  move_to(started, "running");
  // The same stamp for both: insertion order decides.
  auto& db = store().connection();
  // The rows are queued one after another and may carry different times, so a tie has to be
  // forced. The condition on the status leaves the running row as it is.
  ASSERT_TRUE(db.exec("UPDATE conversations SET updated_at=5 WHERE owner='me' AND status='queued'"));
  auto pending = pending_conversations(store(), "me").value();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, first);
  EXPECT_EQ(pending[1].id, second);
  EXPECT_EQ(pending[0].turn, 1);
  (void)other_owner;
}

TEST_F(ConversationStoreTest, InterruptingEndsOnlyAnActiveRecordOfThatTurn) {
  const std::string failed = queue();
  move_to(failed, "failed");
  const std::string before = writer_.record_text(failed);
  // Interrupting a finished turn succeeds and changes nothing, so a caller need not check the
  // status first.
  ASSERT_TRUE(interrupt_conversation(store(), failed, 1, "gone"));
  EXPECT_EQ(writer_.record_text(failed), before);
  ASSERT_TRUE(interrupt_conversation(store(), failed, 7, "gone"));
  EXPECT_EQ(writer_.record_text(failed), before);

  const std::string waiting = queue();
  Conversation conversation = load(waiting);
  conversation.status = "waiting";
  conversation.pending.push_back(PendingRequest{"q", "file", nullptr});
  ASSERT_TRUE(record_conversation(store(), conversation));
  // The flag decides how the turn ends: with it set, the interrupted record becomes "cancelled",
  // while the recovery test below has no flag and gets "interrupted".
  writer_.cancel(waiting);
  ASSERT_TRUE(interrupt_conversation(store(), waiting, 1, "Corvandel stopped the conversation worker"));
  nlohmann::json record = writer_.record(waiting);
  EXPECT_EQ(record["status"], "cancelled");
  // Requests still waiting for an answer are dropped when the turn ends.
  EXPECT_EQ(record["pending"], nlohmann::json::array());
  EXPECT_EQ(record["error"], "Corvandel stopped the conversation worker");
  EXPECT_EQ(writer_.status_column(waiting), "cancelled");
}

TEST_F(ConversationStoreTest, RecoveryInterruptsTheUnfinishedTurnsOfEveryOwner) {
  const std::string mine = queue("me");
  const std::string theirs = queue("them");
  move_to(theirs, "running");
  const std::string done = queue("me");
  move_to(done, "completed");
  // Recovery takes no owner, so a queued turn of one and a running turn of another both end, while
  // the completed one stays.
  ASSERT_TRUE(recover_conversations(store()));
  for (const std::string& id : {mine, theirs}) {
    nlohmann::json record = writer_.record(id);
    EXPECT_EQ(record["status"], "interrupted");
    EXPECT_EQ(record["error"], kRestartedMessage);
  }
  EXPECT_EQ(writer_.record(done)["status"], "completed");
}

TEST_F(ConversationStoreTest, WorktreePathsLieUnderTheCanonicalStoreFolder) {
  auto refused = worktree_path(store_dir_, "not-a-uuid");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid conversation ID");
  const std::string id = "5f0c8a51-2d6e-4c1f-9b7a-3e2d1c0b9a88";
  // The store is reached through a link here, and the path must still come out below the real
  // folder, so both ways in give one location.
  fs::create_directory_symlink(store_dir_, dir_ / "linked");
  auto path = worktree_path(dir_ / "linked", id);
  ASSERT_TRUE(path) << path.error().full_message();
  EXPECT_EQ(*path, util::canonical(store_dir_).value() / "conversation-worktrees" / id);
}

TEST_F(ConversationStoreTest, ARetainedWorktreeMustStillBeTheFolderMadeForIt) {
  const std::string id = queue();
  Conversation conversation = load(id);
  const fs::path expected = worktree_path(store_dir_, id).value();
  // The folder is created by the test at the place the store computes, which is the one place a
  // retained worktree may have.
  fs::create_directories(expected);
  conversation.worktree = expected.string();
  EXPECT_EQ(retained_worktree(store_dir_, conversation).value(), expected);

  // Gives "ok" or the error's message, so each altered state below is checked by one comparison.
  auto message = [&](const Conversation& c) {
    auto checked = retained_worktree(store_dir_, c);
    return checked ? std::string("ok") : checked.error().message();
  };
  Conversation elsewhere = conversation;
  elsewhere.worktree = (dir_ / "other").string();
  EXPECT_EQ(message(elsewhere), "Conversation worktree location changed");
  Conversation unset = conversation;
  unset.worktree.reset();
  EXPECT_EQ(message(unset), "Conversation worktree location changed");

  fs::rename(expected, dir_ / "moved");
  // The old path still leads to the very same folder, now through a link, and that alone must be
  // refused.
  fs::create_directory_symlink(dir_ / "moved", expected);
  EXPECT_EQ(message(conversation), "Conversation worktree was replaced by a symbolic link");
  // Removing a symbolic link leaves its target in place, so the path is free for the plain file
  // written next.
  fs::remove(expected);
  corvandel::testing::write_file(expected, "not a folder");
  EXPECT_EQ(message(conversation), "Conversation worktree is unavailable");

  fs::remove(expected);
  const fs::path parent = expected.parent_path();
  fs::rename(parent, dir_ / "moved-parent");
  // The worktree itself no longer exists at this point, yet the answer is about a link. That shows
  // the parent folder is checked as well, and before a missing worktree is reported.
  fs::create_directory_symlink(dir_ / "moved-parent", parent);
  EXPECT_EQ(message(conversation), "Conversation worktree was replaced by a symbolic link");
}

}  // namespace
}  // namespace corvandel::conversations
