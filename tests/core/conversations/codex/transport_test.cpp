/*
 * Checks that CodexTransport keeps the caller's Conversation in step with the protocol object it
 * holds. start() and send() add the user's message to the record and open a new protocol; answer()
 * and stop() act on the current one and bring its record back to the caller. The tests play
 * Codex's part by feeding messages straight into protocol() and reading the outgoing lines with
 * sent().
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/core/conversations/codex/harness.h"

namespace corvandel::conversations::transport {
namespace {

using nlohmann::json;
using protocol::test::claimed_turn;
using protocol::test::feed;
using protocol::test::sent;
using protocol::test::thread_response;

TEST(CodexTransport, NothingToAnswerOrStopBeforeItStarts) {
  corvandel::testing::TempDir dir;
  CodexTransport transport;
  Conversation conversation = claimed_turn(dir.path());
  const Conversation before = conversation;
  // Before start() there is no protocol, so an answer is an error. stop() succeeds and changes
  // nothing, so a caller need not know whether the transport was started.
  auto answered = transport.answer(conversation, "r", Answer{Answer::Decision{true}});
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().full_message(), "Codex transport has not been started");
  EXPECT_TRUE(transport.stop(conversation));
  EXPECT_EQ(conversation, before);
  EXPECT_EQ(transport.protocol(), nullptr);
}

TEST(CodexTransport, EachMessageOpensAFreshHandshake) {
  corvandel::testing::TempDir dir;
  CodexTransport transport;
  Conversation conversation = claimed_turn(dir.path());
  ASSERT_TRUE(transport.start(conversation, "first"));
  EXPECT_EQ(conversation.items.back().text, "first");
  // With the first handshake answered, the Initializing phase below has to belong to a new
  // protocol.
  ASSERT_EQ(feed(*transport.protocol(), R"({"id":1,"result":{}})"), "ok");

  // The caller sets the turn number before sending; it ends up in the new item's id and title,
  // here "4/request" and "You · turn 4".
  conversation.turn = 4;
  ASSERT_TRUE(transport.send(conversation, "second"));
  EXPECT_EQ(conversation.items.back(), (Item{"4/request", "userMessage", "You · turn 4", "second", "completed"}));
  EXPECT_EQ(transport.protocol()->phase(), protocol::Protocol::Phase::Initializing);
  const auto lines = sent(*transport.protocol());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("method":"initialize")"), std::string::npos);

  // A message that cannot be added leaves the record and the protocol alone.
  const Conversation before = conversation;
  // One character over the limit. The new protocol must not replace the old one before the message
  // has been accepted.
  EXPECT_FALSE(transport.send(conversation, std::string(kItemTextLimit + 1, 'x')));
  EXPECT_EQ(conversation, before);
  EXPECT_EQ(transport.protocol()->conversation().items.back().text, "second");
}

TEST(CodexTransport, AnswerAndStopHandTheRecordBack) {
  corvandel::testing::TempDir dir;
  // The resolved path is used both in the record and in the thread reply below, so the two name
  // the same folder even if the temporary path contains a symlink.
  const auto worktree = std::filesystem::canonical(dir.path());
  CodexTransport transport;
  Conversation conversation = claimed_turn(worktree);
  ASSERT_TRUE(transport.start(conversation, "hello"));
  auto& turn = *transport.protocol();
  // The replies must come in this order: handshake, thread, turn. A request for approval is
  // accepted only once the turn has started, and its params must name that thread and turn.
  ASSERT_EQ(feed(turn, R"({"id":1,"result":{}})"), "ok");
  ASSERT_EQ(feed(turn, thread_response(protocol::test::kThread, worktree.string())), "ok");
  ASSERT_EQ(feed(turn, R"({"id":3,"result":{"turn":{"id":"turn-7"}}})"), "ok");
  json request = {{"method", "item/fileChange/requestApproval"},
                  {"id", 9},
                  {"params", {{"threadId", protocol::test::kThread}, {"turnId", "turn-7"}}}};
  ASSERT_EQ(feed(turn, request.dump()), "ok");
  // Discards the lines of the start-up, so that only those of answer() and stop() are counted at
  // the end.
  sent(turn);
  const std::string pending = turn.conversation().pending.at(0).id;

  ASSERT_TRUE(transport.answer(conversation, pending, Answer{Answer::Decision{true}}));
  EXPECT_EQ(conversation.status, "running");
  EXPECT_TRUE(conversation.pending.empty());
  // Codex gave this turn id in a reply fed to the protocol alone; it reaches the caller's record
  // when answer() hands the record back.
  EXPECT_EQ(conversation.provider_turn_id, "turn-7");
  EXPECT_FALSE(transport.answer(conversation, pending, Answer{Answer::Decision{true}}));

  ASSERT_TRUE(transport.stop(conversation));
  const auto lines = sent(turn);
  // One line from answer() and one from stop(). The second answer failed and must not have written
  // a line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"id":9,"result":{"decision":"accept"}})");
  EXPECT_NE(lines[1].find(R"("method":"turn/interrupt")"), std::string::npos);
}

}  // namespace
}  // namespace corvandel::conversations::transport
