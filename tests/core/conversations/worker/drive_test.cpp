// The Codex turn loop against the scripted peer, with a store row of its
// own. The loop's clock is shortened where its limits are what a test
// meets; every wait is for the loop's own end.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/agents/runner/runner.h"
#include "core/conversations/codex/codex.h"
#include "core/conversations/worker/worker_internal.h"
#include "core/work/conversations/conversations.h"
#include "core/work/workflows/workflows.h"
#include "tests/support/conversation_writer.h"
#include "tests/support/fake_peer.h"
#include "tests/support/test_support.h"

namespace corvandel::conversations::worker {
namespace {

namespace fs = std::filesystem;
namespace script = testing::codex_script;
using corvandel::testing::FakePeer;
using json = nlohmann::json;

constexpr const char* kThread = "0b6c2f9e-7c1d-4a8e-9f3b-2d5e6a7c8b90";

// The fake peer and the command that starts it both take their arguments from here, so the two
// cannot drift apart.
std::vector<std::string> codex_args() {
  return {std::string(protocol::kCodexAppServerArgs[0]), std::string(protocol::kCodexAppServerArgs[1])};
}

std::vector<json> concat(std::vector<std::vector<json>> parts) {
  std::vector<json> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Each test gets its own directory, store and scripted peer. The writer and the store open the
// same "tasks" folder, which lets the writer act as a second client of the row the loop works on.
class DriveTest : public ::testing::Test {
 protected:
  // The order matters: the worktree must exist because canonical throws on a missing path, and the
  // row must be queued before the store can load it. Claiming it with status "starting" comes
  // last, and the copy kept for the tests is the claimed one.
  void SetUp() override {
    fs::create_directories(worktree_);
    corvandel::testing::QueuedConversation queued;
    queued.workspace = dir_.path().string();
    id_ = writer_.queue(queued);
    Conversation conversation = worker_conversation(*store_, id_).value();
    conversation.status = "starting";
    conversation.worktree = fs::canonical(worktree_).string();
    ASSERT_TRUE(claim_conversation(*store_, conversation).value());
    conversation_ = conversation;
  }

  // Runs the loop to its end on the peer's script.
  Result<Conversation> drive_with(std::vector<json> steps, const LoopTimes& times = {}) {
    // The script has to be in place before drive starts the peer. The protocol object belongs to
    // this function, so the conversation is returned from it after the loop; TRY passes a failure
    // of the loop on instead.
    codex_.play(std::move(steps));
    protocol::Protocol codex = protocol::Protocol::create(conversation_, "Do the thing").value();
    util::Command command = automations::runner::child_command(codex_.path().string(), worktree_);
    command.args(codex_args());
    TurnContext context{*store_, id_, 1};
    TRY(drive(std::move(command), codex, lease_, context, times));
    return codex.conversation();
  }

  // Declared first because the members below build their paths from it; members are destroyed in
  // reverse, so the directory outlives the store and the peer.
  corvandel::testing::TempDir dir_;
  fs::path worktree_ = dir_ / "worktree";
  corvandel::testing::ConversationWriter writer_{dir_ / "tasks"};
  std::optional<workflows::WorkflowStore> store_{workflows::WorkflowStore::open(dir_ / "tasks").value()};
  FakePeer codex_{dir_ / "bin", "codex", FakePeer::Mode::Codex, codex_args()};
  std::string id_;
  Conversation conversation_;
  std::atomic<bool> lease_{false};
};

TEST_F(DriveTest, ACodexThatNeverStartsItsTurnFailsAtTheStartLimit) {
  LoopTimes times;
  // Only the clock is shortened. The message has fixed words and still speaks of 60 seconds.
  times.start_limit = 300ms;
  auto driven = drive_with({FakePeer::expect({{"method", "initialize"}}), FakePeer::stall()}, times);
  ASSERT_FALSE(driven);
  EXPECT_EQ(driven.error().message(),
            "Codex app-server did not start a turn within 60 seconds; check its installed version, login and "
            "integrations");
}

TEST_F(DriveTest, TheTurnLimitInterruptsAndEndsTimedOutOnceCodexSettles) {
  LoopTimes times;
  // The script holds back the end of the turn until it has received the interrupt, so the loop
  // must send one. Codex then reports "interrupted", which is stored as "timedOut", and the drive
  // itself succeeds.
  times.turn_limit = 300ms;
  auto driven = drive_with(concat({script::handshake(kThread, "turn-1"),
                                   {FakePeer::expect({{"method", "turn/interrupt"}}),
                                    script::turn_completed(kThread, "turn-1", "interrupted")}}),
                           times);
  ASSERT_TRUE(driven) << driven.error().full_message();
  EXPECT_EQ(driven->status, "timedOut");
  EXPECT_EQ(driven->error, "This turn exceeded its 30-minute limit");
  EXPECT_TRUE(driven->pending.empty());
}

TEST_F(DriveTest, WhatCodexsLinesAskForGoesOutWithoutWaitingForThePause) {
  // A pause no test outlasts: Codex sends nothing while it waits for the
  // next step of the handshake, so only a reply sent at once ends the turn.
  LoopTimes times;
  times.pause = 24h;
  auto driven =
      drive_with(concat({script::handshake(kThread, "turn-1"), {script::turn_completed(kThread, "turn-1")}}), times);
  ASSERT_TRUE(driven) << driven.error().full_message();
  EXPECT_EQ(driven->status, "completed");
}

TEST_F(DriveTest, BlankLinesAreSkippedAndSixtyFourMebibytesOfSmallLinesEndTheTurn) {
  // Messages the protocol drops, padded with white space that costs little
  // to parse.
  const std::string noise = R"({"method":"noise"})" + std::string(8000, ' ') + "\n";
  // The blank line comes before the handshake, where taking it for a message would end the turn
  // before it had started.
  auto ok = drive_with(concat({{FakePeer::raw(" \t\r\f")},
                               script::handshake(kThread, "turn-1"),
                               {script::turn_completed(kThread, "turn-1")}}));
  ASSERT_TRUE(ok) << ok.error().full_message();
  EXPECT_EQ(ok->status, "completed");

  // The pause between passes only sets how long the flood takes to read.
  LoopTimes quick;
  quick.pause = 1ms;
  // One noise line has 18 + 8000 + 1 = 8019 bytes. 67108864 / 8019 is 8368 rounded down, and the
  // added one makes 8369 lines or 67111011 bytes, just over 64 MiB. Each line is small, so it is
  // the sum that meets the limit.
  auto flooded = drive_with(
      concat({script::handshake(kThread, "turn-1"), {FakePeer::raw(noise, 64 * 1024 * 1024 / noise.size() + 1)}}),
      quick);
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error().message(), "Codex app-server output exceeded its limit");
}

TEST_F(DriveTest, AnAnswerStoredForAnotherTurnIsNotDelivered) {
  std::atomic<bool> asked{false};
  codex_.play(concat({script::handshake(kThread, "turn-1"),
                      {FakePeer::send({{"id", 9},
                                       {"method", "item/commandExecution/requestApproval"},
                                       {"params", {{"threadId", kThread}, {"turnId", "turn-1"}, {"command", "ls"}}}}),
                       FakePeer::expect({{"id", 9}, {"result", {{"decision", "decline"}}}}),
                       script::turn_completed(kThread, "turn-1")}}));
  // The store's other client answers: first for turn 2 (never seen), then
  // for this turn.
  std::thread client([&] {
    // The request's id is read from the stored row once the loop has put the question there; it
    // need not be the 9 that Codex used.
    const json waiting = writer_.wait_for(id_, [](const json& r) { return r["status"] == "waiting"; });
    const std::string request = waiting["pending"][0]["id"];
    // The answer for turn 2 goes first and says the opposite of the right one. Were it delivered,
    // the peer would get an approval where its script expects "decline".
    writer_.answer(id_, 2, request, json{{"kind", "decision"}, {"accept", true}});
    writer_.answer(id_, 1, request, json{{"kind", "decision"}, {"accept", false}});
    asked = true;
  });
  protocol::Protocol codex = protocol::Protocol::create(conversation_, "Do the thing").value();
  util::Command command = automations::runner::child_command(codex_.path().string(), worktree_);
  command.args(codex_args());
  // The 1 is the turn being driven, which the second answer above matches and the first does not.
  TurnContext context{*store_, id_, 1};
  auto driven = drive(std::move(command), codex, lease_, context);
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  client.join();
  ASSERT_TRUE(driven) << driven.error().full_message();
  EXPECT_EQ(codex.conversation().status, "completed");
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace corvandel::conversations::worker
