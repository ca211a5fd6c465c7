/*
 * Checks how requests that Codex sends during a turn are vetted, shown to the user and answered.
 * The tests pass requests to a turn and read the outcome from the returned text, the
 * conversation's pending list and status, and the JSON lines in sent(). Two kinds of refusal are
 * told apart: some requests make the call itself return an error text, while others return "ok"
 * and are refused by an error reply to Codex. An accepted request is listed in pending under a new
 * UUID, and answer() takes that UUID rather than the id Codex used.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/uuid.h"
#include "tests/core/conversations/codex/harness.h"

namespace corvandel::conversations::protocol::test {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

const json kCommand = {{"command", "make test"}, {"cwd", "/w"}, {"reason", "run the tests"}};

// Replies are compared as exact text, so this relies on nlohmann's json sorting object keys: id 5
// gives {"error":{"code":...,"message":...},"id":5}. The id keeps its JSON type, so a text id
// stays quoted.
std::string error_response(const json& id, int code, const std::string& message) {
  return json{{"id", id}, {"error", {{"code", code}, {"message", message}}}}.dump();
}

TEST(CodexRequests, CodexIdsAreTextsOfOneTo256BytesOrIntegers) {
  struct Case {
    json id;
    bool valid;
  };
  // Lengths sit on both sides of the limits: 1 and 256 bytes pass, 0 and 257 fail.
  // 18446744073709551615 is the largest unsigned 64-bit value, so an id must not be narrowed to a
  // signed type. A fraction or a boolean does not count as an integer.
  const Case cases[] = {
      {-5, true},
      {0, true},
      {18446744073709551615u, true},
      {std::string(256, 'i'), true},
      {"a", true},
      {1.5, false},
      {"", false},
      {std::string(257, 'i'), false},
      {true, false},
      {json::array({1}), false},
      {json::object(), false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    // A new turn for each case keeps the pending count at exactly 1 or 0, and no id can clash with
    // that of an earlier case.
    RunningTurn turn;
    const std::string result = turn.request("item/commandExecution/requestApproval", kCommand, c.id);
    EXPECT_EQ(result, c.valid ? "ok" : "Codex supplied an invalid request ID") << c.id;
    EXPECT_EQ(turn.conversation().pending.size(), c.valid ? 1u : 0u) << c.id;
  }
}

TEST(CodexRequests, AcceptedRequestWaitsForTheUsersAnswer) {
  RunningTurn turn;
  ASSERT_EQ(turn.request("item/commandExecution/requestApproval", kCommand, "req-1"), "ok");
  ASSERT_EQ(turn.conversation().pending.size(), 1u);
  const PendingRequest& pending = turn.conversation().pending[0];
  EXPECT_TRUE(util::is_uuid(pending.id)) << pending.id;
  EXPECT_EQ(pending.id, util::Uuid::parse(pending.id)->to_string());  // lower case
  EXPECT_EQ(pending.kind, "command");
  // The detail has a fixed set of keys: kind and network were not in the request and appear as
  // null instead of being left out.
  EXPECT_EQ(pending.detail,
            (json{{"command", "make test"}, {"cwd", "/w"}, {"reason", "run the tests"}, {"kind", nullptr},
                  {"network", nullptr}}));
  EXPECT_EQ(turn.conversation().status, "waiting");
  // Codex gets no reply until the user decides; a line sent here would answer the request too
  // early.
  EXPECT_TRUE(turn.sent().empty());

  // Copied because pending refers to an element that answer() removes from the list, and the id is
  // used once more after that.
  const std::string id = pending.id;
  ASSERT_TRUE(turn.protocol.answer(id, Answer{Answer::Decision{true}}));
  // The reply goes out under Codex's own id, "req-1", not under the UUID. A decision of true
  // becomes "accept"; false becomes "decline".
  EXPECT_EQ(turn.sent(), Strings{R"({"id":"req-1","result":{"decision":"accept"}})"});
  EXPECT_TRUE(turn.conversation().pending.empty());
  EXPECT_EQ(turn.conversation().status, "running");
  // The opposite decision for the same id must fail, so that one request can never get two
  // contradicting replies.
  auto again = turn.protocol.answer(id, Answer{Answer::Decision{false}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full_message(), "This request is no longer active");
}

TEST(CodexRequests, StatusStaysWaitingUntilTheLastRequestIsAnswered) {
  RunningTurn turn;
  ASSERT_EQ(turn.request("item/fileChange/requestApproval", json::object(), 1), "ok");
  ASSERT_EQ(turn.request("item/fileChange/requestApproval", json::object(), 2), "ok");
  const std::string first = turn.conversation().pending[0].id;
  const std::string second = turn.conversation().pending[1].id;
  // Answered in reverse order: the second request leaves the list while the first keeps the
  // conversation waiting.
  ASSERT_TRUE(turn.protocol.answer(second, Answer{Answer::Decision{false}}));
  EXPECT_EQ(turn.conversation().status, "waiting");
  EXPECT_EQ(turn.conversation().pending.size(), 1u);
  ASSERT_TRUE(turn.protocol.answer(first, Answer{Answer::Decision{true}}));
  EXPECT_EQ(turn.conversation().status, "running");
  // Lines follow the order of the answers, not of the requests, so the reply to id 2 comes first.
  EXPECT_EQ(turn.sent(), (Strings{R"({"id":2,"result":{"decision":"decline"}})",
                                  R"({"id":1,"result":{"decision":"accept"}})"}));
}

TEST(CodexRequests, AnIdStaysTakenWhileItsRequestIsOpen) {
  RunningTurn turn;
  ASSERT_EQ(turn.request("item/fileChange/requestApproval", json::object(), 7), "ok");
  EXPECT_EQ(turn.request("item/fileChange/requestApproval", json::object(), "7"), "ok");  // text is another id
  EXPECT_EQ(turn.request("item/fileChange/requestApproval", json::object(), 7), "Codex reused an unanswered request ID");
  // Entries are kept in order of arrival, so pending[0] is the integer 7. Answering it frees that
  // id at once, although the text "7" is still open.
  ASSERT_TRUE(turn.protocol.answer(turn.conversation().pending[0].id, Answer{Answer::Decision{true}}));
  EXPECT_EQ(turn.request("item/fileChange/requestApproval", json::object(), 7), "ok");
}

TEST(CodexRequests, SixteenOpenRequestsAtMost) {
  RunningTurn turn;
  // Ids 0 to 15 fill all sixteen places, which makes id 16 the seventeenth request. It is refused
  // without pushing out an open one.
  for (int id = 0; id < 16; ++id) ASSERT_EQ(turn.request("item/fileChange/requestApproval", json::object(), id), "ok");
  EXPECT_EQ(turn.request("item/fileChange/requestApproval", json::object(), 16), "Too many simultaneous Codex requests");
  EXPECT_EQ(turn.conversation().pending.size(), 16u);
}

TEST(CodexRequests, QuestionsAreCheckedBeforeTheyReachTheUser) {
  // Builds a valid list with distinct ids q0, q1 and so on, so that the number of questions alone
  // decides the outcome.
  auto questions = [](int count) {
    json list = json::array();
    for (int i = 0; i < count; ++i) list.push_back({{"id", "q" + std::to_string(i)}, {"question", "Why?"}});
    return list;
  };
  struct Case {
    const char* what;
    json params;
    std::string expected;
  };
  // One to ten questions pass; an empty list gets the same message as eleven. Brace depth matters
  // in these rows: {{"id", "q"}} is a JSON object, which is no list, while one more pair of braces
  // makes a list holding that object. A missing question text is reported as an invalid question
  // ID.
  const Case cases[] = {
      {"one", {{"questions", questions(1)}}, "ok"},
      {"ten", {{"questions", questions(10)}}, "ok"},
      {"none", {{"questions", questions(0)}}, "Codex supplied too many questions"},
      {"eleven", {{"questions", questions(11)}}, "Codex supplied too many questions"},
      {"missing", json::object(), "Codex supplied invalid questions"},
      {"an object", {{"questions", {{"id", "q"}}}}, "Codex supplied invalid questions"},
      {"repeated id", {{"questions", {{{"id", "q"}, {"question", "a"}}, {{"id", "q"}, {"question", "b"}}}}},
       "Codex supplied invalid question IDs"},
      {"empty id", {{"questions", {{{"id", ""}, {"question", "a"}}}}}, "Codex supplied invalid question IDs"},
      {"numeric id", {{"questions", {{{"id", 1}, {"question", "a"}}}}}, "Codex supplied invalid question IDs"},
      {"no question text", {{"questions", {{{"id", "q"}}}}}, "Codex supplied invalid question IDs"},
  };
  for (const auto& c : cases) {
    RunningTurn turn;
    EXPECT_EQ(turn.request("item/tool/requestUserInput", c.params, 1), c.expected) << c.what;
    if (c.expected == "ok") {
      EXPECT_EQ(turn.conversation().pending.at(0).kind, "questions");
      // The user is shown the list just as Codex sent it.
      EXPECT_EQ(turn.conversation().pending.at(0).detail, (json{{"questions", c.params["questions"]}})) << c.what;
    }
  }
}

TEST(CodexRequests, AnswersToQuestionsGoBackOneListPerQuestion) {
  RunningTurn turn;
  ASSERT_EQ(turn.request("item/tool/requestUserInput",
                         {{"questions", {{{"id", "a"}, {"question", "?"}}, {{"id", "b"}, {"question", "?"}}}}}, 3),
            "ok");
  // The answers are given as b, then a. The reply is keyed by question id, so each answer finds
  // its question whatever the order, and a single text is wrapped in a list: "yes" becomes
  // {"answers":["yes"]}.
  Answer answer{Answer::Answers{{{"b", "no"}, {"a", "yes"}}}};
  ASSERT_TRUE(turn.protocol.answer(turn.conversation().pending[0].id, answer));
  EXPECT_EQ(turn.sent(), Strings{R"({"id":3,"result":{"answers":{"a":{"answers":["yes"]},"b":{"answers":["no"]}}}})"});
}

TEST(CodexRequests, FileChangeApprovalShowsTheChangesCodexReported) {
  RunningTurn turn;
  // The approval request carries only an item id, so the changes must come from this earlier
  // notification. No item f2 is ever reported, which is why the second request shows null changes.
  ASSERT_EQ(turn.notify("item/started", {{"item", {{"type", "fileChange"}, {"id", "f1"}, {"changes", {"a"}}}}}), "ok");
  ASSERT_EQ(turn.request("item/fileChange/requestApproval", {{"itemId", "f1"}, {"reason", "write"}, {"grantRoot", "/w"}},
                         1),
            "ok");
  ASSERT_EQ(turn.request("item/fileChange/requestApproval", {{"itemId", "f2"}}, 2), "ok");
  const auto& pending = turn.conversation().pending;
  EXPECT_EQ(pending[0].kind, "file");
  // The changes are shown as text, printed with an indent of two: the list ["a"] becomes three
  // lines. Codex's grantRoot appears under the name requestedWriteRoot.
  EXPECT_EQ(pending[0].detail, (json{{"changes", "[\n  \"a\"\n]"}, {"reason", "write"}, {"requestedWriteRoot", "/w"}}));
  EXPECT_EQ(pending[1].detail, (json{{"changes", nullptr}, {"reason", nullptr}, {"requestedWriteRoot", nullptr}}));
}

TEST(CodexRequests, CommandApprovalMustNameWhatIsReviewed) {
  const std::string incomplete =
      "Corvandel requires the concrete command, stdin content, or network host before it can request approval";
  struct Case {
    const char* what;
    json params;
    bool accepted;
  };
  // Text made only of spaces, tabs or line breaks counts as missing. A host can stand in for a
  // command, but not for blank stdin content. An unknown kind is refused even with a command,
  // whereas a kind that is not text does not block the request and is kept in the detail as it
  // came.
  const Case cases[] = {
      {"command", {{"command", "ls"}}, true},
      {"command kind", {{"kind", "command"}, {"command", "ls"}}, true},
      {"network host only", {{"kind", "command"}, {"networkApprovalContext", {{"host", "example.com"}}}}, true},
      {"no kind, host only", {{"networkApprovalContext", {{"host", "example.com"}}}}, true},
      {"stdin", {{"kind", "writeStdin"}, {"command", "y\n"}}, true},
      {"blank command", {{"command", " \t\n"}}, false},
      {"blank stdin with a host", {{"kind", "writeStdin"}, {"command", "  "}, {"networkApprovalContext", {{"host", "h"}}}},
       false},
      {"blank host", {{"networkApprovalContext", {{"host", " "}}}}, false},
      {"nothing", json::object(), false},
      {"other kind", {{"kind", "applyPatch"}, {"command", "ls"}}, false},
      {"kind not text", {{"kind", 3}, {"command", "ls"}}, true},
  };
  for (const auto& c : cases) {
    RunningTurn turn;
    // Refused cases return "ok" too: the refusal is a reply to Codex, not a failure of the turn.
    ASSERT_EQ(turn.request("item/commandExecution/requestApproval", c.params, 5), "ok") << c.what;
    if (c.accepted) {
      EXPECT_EQ(turn.conversation().status, "waiting") << c.what;
      EXPECT_EQ(turn.conversation().pending.at(0).detail["kind"], c.params.contains("kind") ? c.params["kind"] : json())
          << c.what;
      EXPECT_TRUE(turn.sent().empty()) << c.what;
      continue;
    }
    // A refused request never becomes pending and the turn goes on running, so the notice checked
    // below is how the user learns of it.
    EXPECT_TRUE(turn.conversation().pending.empty()) << c.what;
    EXPECT_EQ(turn.conversation().status, "running") << c.what;
    EXPECT_EQ(turn.sent(), Strings{error_response(5, -32602, incomplete)}) << c.what;
    const Item& notice = turn.conversation().items.back();
    EXPECT_TRUE(util::is_uuid(notice.id));
    EXPECT_EQ(notice.kind, "notice");
    EXPECT_EQ(notice.title, "Incomplete approval request declined");
    EXPECT_EQ(notice.text, "Codex did not supply the action to review. No approval was granted.");
    EXPECT_EQ(notice.status, "declined");
  }
}

TEST(CodexRequests, UnsupportedRequestsAreDeclinedWithANotice) {
  RunningTurn turn;
  ASSERT_EQ(turn.request("item/tool/call", {{"tool", "x"}}, "r"), "ok");
  // An unknown method gets code -32601, apart from the -32602 used for requests with unusable
  // params. The notice text is the bare method name.
  EXPECT_EQ(turn.sent(),
            Strings{error_response("r", -32601, "This Corvandel version does not support this interactive request")});
  const Item& notice = turn.conversation().items.back();
  EXPECT_EQ(notice.title, "Unsupported Codex request");
  EXPECT_EQ(notice.text, "item/tool/call");
  EXPECT_EQ(notice.status, "declined");
  EXPECT_EQ(turn.conversation().status, "running");
}

TEST(CodexRequests, RequestsOfAnotherTurnOrThreadAreRefusedWithoutChange) {
  struct Case {
    const char* what;
    json params;
  };
  const Case cases[] = {
      {"earlier turn", {{"threadId", kThread}, {"turnId", "turn-1"}}},
      {"another thread", {{"threadId", "other"}, {"turnId", kTurn}}},
      {"no thread", {{"turnId", kTurn}}},
      {"no turn", {{"threadId", kThread}}},
      {"turn not text", {{"threadId", kThread}, {"turnId", 7}}},
  };
  for (const auto& c : cases) {
    RunningTurn turn;
    ASSERT_EQ(turn.request("item/fileChange/requestApproval", json::object(), 1), "ok");
    // A full copy, taken with request 1 still open, so the comparison below also proves that the
    // refusal leaves that request alone and adds no notice.
    const Conversation before = turn.conversation();
    // Built by hand so that thread and turn are exactly those of the case, including the missing
    // ones.
    json message = {{"method", "item/commandExecution/requestApproval"}, {"id", 2}, {"params", c.params}};
    // With a concrete command present, the refusal can only come from the thread or turn, not from
    // the check for an incomplete request.
    message["params"]["command"] = "ls";
    ASSERT_EQ(turn.feed(message.dump()), "ok") << c.what;
    EXPECT_EQ(turn.sent(), Strings{error_response(2, -32602, "Request does not belong to the active Corvandel turn")})
        << c.what;
    EXPECT_EQ(turn.conversation(), before) << c.what;
  }

  // Before the turn has started no request belongs to it.
  corvandel::testing::TempDir dir;
  Protocol protocol = Protocol::create(claimed_turn(dir.path()), "hello").value();
  // Takes out the lines written when the protocol was created, so that the next call to sent()
  // returns the refusal alone.
  sent(protocol);
  ASSERT_EQ(feed(protocol, R"({"method":"item/fileChange/requestApproval","id":1,"params":{}})"), "ok");
  EXPECT_EQ(sent(protocol), Strings{error_response(1, -32602, "Request does not belong to the active Corvandel turn")});
  EXPECT_TRUE(protocol.conversation().pending.empty());
}

TEST(CodexRequests, OversizedDetailIsRefused) {
  RunningTurn turn;
  json params = kCommand;
  // The reason alone is kItemTextLimit long, so the detail goes past that size once the command
  // and folder are added. The call returns an error here, and nothing becomes pending.
  params["reason"] = std::string(kItemTextLimit, 'r');
  EXPECT_EQ(turn.request("item/commandExecution/requestApproval", params, 1), "Codex request exceeds the review limit");
  EXPECT_TRUE(turn.conversation().pending.empty());
}

}  // namespace
}  // namespace corvandel::conversations::protocol::test
