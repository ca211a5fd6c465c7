// The ACP conversation client against a scripted adapter
// (tests/fixtures/acp/fake_adapter.sh), which plays the steps each test
// gives it and keeps whatever the client writes.
#include "core/conversations/acp/acp_transport.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace corvandel::conversations::transport::acp {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

std::filesystem::path fake_adapter() { return corvandel::testing::fixtures_dir() / "acp" / "fake_adapter.sh"; }

// The user and the worker as a turn sees them: answers given to requests
// that a written record showed, a cancellation once a condition on the
// written records holds, and every record kept.
class FakeHooks final : public TurnHooks {
 public:
  // Keyed by the id the client gives a request in the record, turn number first, such as
  // "1/permission-0", not by the agent's own JSON-RPC id.
  std::map<std::string, Answer> answers;
  // Gets every record stored so far, so a test can cancel at a given state of the turn instead of
  // after a delay. The default never cancels.
  std::function<bool(const std::vector<Conversation>&)> cancel_when = [](const auto&) { return false; };
  std::vector<Conversation> records;

  bool cancelled() override { return cancel_when(records); }
  // Gives nothing until a stored record has listed the request as pending, so a client that looks
  // for an answer before recording its question gets none. The answer is not used up: asking again
  // for the same id returns it again.
  Result<std::optional<Answer>> answer(const std::string& request_id) override {
    auto found = answers.find(request_id);
    if (found == answers.end() || !shown(request_id)) return std::optional<Answer>();
    return std::optional<Answer>(found->second);
  }
  Result<void> record(Conversation& conversation) override {
    // The stamp goes into the caller's record through the reference and is set before the copy is
    // kept, so both carry the same number: 1 for the first record, 2 for the second.
    conversation.updated_at = static_cast<std::int64_t>(records.size()) + 1;
    records.push_back(conversation);
    return {};
  }

  // Searches all records, not just the newest, so a request that has since left the pending list
  // still counts as shown.
  bool shown(const std::string& request_id) const {
    for (const Conversation& record : records) {
      for (const PendingRequest& request : record.pending) {
        if (request.id == request_id) return true;
      }
    }
    return false;
  }
};

Answer decision(bool accept) { return Answer{Answer::Decision{accept}}; }

// Gives each test its own worktree, which is also where the adapter meets the test: drive leaves
// the steps in acp-play, and received reads back from acp-received what the client wrote.
class AcpClientTest : public ::testing::Test {
 protected:
  AcpClientTest() : adapter_("CORVANDEL_ACP_COMMAND", fake_adapter().string()) {}

  // The thread decides how the session opens: without one the client sends session/new, with one
  // session/load. The turn number becomes the prefix of item and request ids, as in
  // "3/permission-0".
  Conversation conversation(std::int64_t turn = 1, std::optional<std::string> thread = std::nullopt) const {
    Conversation record;
    record.id = "5b0f2f5e-3f7a-4a52-9d6c-0f1e2d3c4b5a";
    record.workspace = "/projects/app";
    record.request = "Please look";
    record.turn = turn;
    record.thread_id = std::move(thread);
    record.status = "starting";
    record.worktree = worktree_.path().string();
    return record;
  }

  // Runs a whole turn against the adapter playing `steps`.
  Result<Conversation> drive(const Lines& steps, Conversation record, FakeHooks& hooks,
                             std::chrono::nanoseconds limit = testing::kUnhurried) {
    std::string play;
    for (const std::string& step : steps) play += step + "\n";
    // The steps must be on disk before spawn, since the adapter may look for them as soon as it
    // runs.
    corvandel::testing::write_file(worktree_ / "acp-play", play);
    auto client = Client::spawn(claude_command(worktree_.path()), worktree_.path());
    if (!client) return fail(std::move(client).error());
    // Copied out first because the record is moved in the same call that needs its text, and the
    // order in which arguments are evaluated is not fixed.
    const std::string message = record.request;
    return Client::drive(std::move(*client), std::move(record), message, hooks, limit);
  }

  // What the client wrote, once it holds `count` lines (the adapter's
  // logger keeps writing them down after the turn).
  Lines received(std::size_t count) const {
    Lines lines;
    corvandel::testing::wait_until([&] {
      // Each try reads the whole file again, so lines from the try before must go or they would be
      // counted twice. More than `count` lines may come back, which lets a comparison of the whole
      // list catch extra messages.
      lines.clear();
      std::istringstream in(corvandel::testing::read_file(worktree_ / "acp-received"));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines.size() >= count;
    });
    return lines;
  }

  std::string worktree() const { return worktree_.path().string(); }

  corvandel::testing::TempDir worktree_;
  corvandel::testing::ScopedEnv adapter_;
  // Unset for the test, because a value here wins over CORVANDEL_ACP_COMMAND and would start
  // another program than the script.
  corvandel::testing::ScopedEnv no_claude_override_{"CORVANDEL_CLAUDE_ACP_COMMAND", std::nullopt};
};

// Builds one "send" step holding a session/update notification. The body is pasted in as it is, so
// it must be a complete JSON object on one line. The session id is fixed at "s"; the client takes
// such updates even in a session opened as "sess-1".
std::string update(const std::string& body) {
  return R"(send {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)" + body + "}}";
}

// The text goes through dump so that quotes and line feeds are escaped. A real line feed would
// split the step in two, as acp-play holds one step a line. The kind is pasted unescaped.
std::string chunk(const std::string& kind, const std::string& text) {
  return update(R"({"sessionUpdate":")" + kind + R"(","content":{"type":"text","text":)" + json(text).dump() + "}}");
}

// Compared with the written line byte for byte. The keys stand in alphabetical order because
// nlohmann::json keeps object keys sorted.
const std::string kInitialize =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{},)"
    R"("clientInfo":{"name":"corvandel","title":"Corvandel","version":"0.5.0"},"protocolVersion":1}})";

// The id is 3 because initialize takes 1 and opening the session takes 2. The scripted replies
// count on these numbers: a step answering id 3 ends the prompt.
std::string prompt_request(const std::string& session, const std::string& text = "Please look") {
  return R"({"id":3,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":)" + json(text).dump() +
         R"(,"type":"text"}],"sessionId":")" + session + R"("}})";
}

TEST_F(AcpClientTest, TurnRecordsTheReplyToolCallsAndCompletion) {
  // This value must come out as [REDACTED] in both the reply text and a tool title.
  corvandel::testing::ScopedEnv secret("ACP_TEST_TOKEN", "s3cr3t-value-1234");
  FakeHooks hooks;
  auto done = drive(
      {
          "noise 300000",
          R"(send {"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}})",
          "send this line is no JSON",
          chunk("agent_message_chunk", "Hello "),
          R"(send {"jsonrpc":"2.0","id":2,"result":{"sessionId":"sess-1"}})",
          "await session/prompt",
          chunk("agent_thought_chunk", "thinking "),
          chunk("agent_message_chunk", ""),
          chunk("agent_message_chunk", "the value s3cr3t-value-1234 stays hidden\n"),
          update(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read","kind":"read","status":"pending"})"),
          update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})"),
          update(R"({"sessionUpdate":"tool_call","toolCallId":"t2","title":"Open s3cr3t-value-1234",)"
                 R"("content":[{"type":"text","text":"x"}]})"),
          update(R"({"sessionUpdate":"plan","entries":[]})"),
          R"(send {"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}})",
      },
      conversation(), hooks);
  ASSERT_TRUE(done) << done.error().full_message();

  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(done->thread_id, "sess-1");
  // Thought and message chunks join into one item in order of arrival, including "Hello ", sent
  // before the session was open. The update for t1 carries no title or content, so the item ends
  // as "Tool" with text null although the call was titled "Read". A call without a status, like
  // t2, counts as running. The plan and the line that is no JSON leave no item.
  const std::vector<Item> items = {
      {"1/request", "userMessage", "You · turn 1", "Please look", "completed"},
      {"1/acp-message", "agentMessage", "Claude", "Hello thinking the value [REDACTED] stays hidden\n", "running"},
      {"1/t1", "toolCall", "Tool", "null", "completed"},
      {"1/t2", "toolCall", "Open [REDACTED]", R"([{"text":"x","type":"text"}])", "running"},
  };
  EXPECT_EQ(done->items, items);
  // The user's message is in the very first stored record, as a completed item of a turn that is
  // already running.
  ASSERT_FALSE(hooks.records.empty());
  EXPECT_EQ(hooks.records.front().status, "running");
  EXPECT_EQ(hooks.records.front().items.front(), items.front());

  // Comparing the whole list also shows that the client wrote nothing in reply to the updates.
  EXPECT_EQ(received(3), (Lines{kInitialize,
                                R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":)" +
                                    json(worktree()).dump() + R"(,"mcpServers":[]}})",
                                prompt_request("sess-1")}));
}

TEST_F(AcpClientTest, PermissionsAskedBeforeThePromptsAnswerAreAnsweredThroughTheStore) {
  const std::string options =
      R"([{"optionId":"a1","kind":"allow_once","name":"Allow"},{"optionId":"r1","kind":"reject_once"}])";
  FakeHooks hooks;
  // Requests are numbered from 0 within the turn, whatever id the agent chose: "perm-7" becomes
  // 3/permission-0 and 8 becomes 3/permission-1.
  hooks.answers = {{"3/permission-0", decision(true)}, {"3/permission-1", decision(false)}};
  // The reply to session/load is a bare null, so the session id for the prompt has to come from
  // the record's thread.
  auto done = drive(
      {
          R"(send {"jsonrpc":"2.0","id":1,"result":{}})",
          R"(send {"jsonrpc":"2.0","id":2,"result":null})",
          "await session/prompt",
          R"(send {"jsonrpc":"2.0","id":"perm-7","method":"session/request_permission","params":{"sessionId":"sess-old",)"
          R"("toolCall":{"toolCallId":"t9","kind":"execute","title":"make"},"options":)" + options + "}}",
          R"(await "id":"perm-7")",
          R"(send {"jsonrpc":"2.0","id":8,"method":"session/request_permission","params":{"options":[{"optionId":"a2","kind":"allow_once"}]}})",
          R"(await "id":8)",
          R"(send {"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}})",
      },
      conversation(3, "sess-old"), hooks);
  ASSERT_TRUE(done) << done.error().full_message();

  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(done->thread_id, "sess-old");
  EXPECT_TRUE(done->pending.empty());
  // A request shows up once for each record stored while it was pending, so only the first and
  // last entries are compared, not their number.
  std::vector<std::string> shown;
  for (const Conversation& record : hooks.records) {
    for (const PendingRequest& request : record.pending) {
      shown.push_back(record.status + " " + request.id + " " + request.kind + " " + request.detail.dump());
    }
  }
  ASSERT_FALSE(shown.empty());
  // Parsing and dumping the options puts their keys in sorted order, as in the recorded detail.
  EXPECT_EQ(shown.front(), "waiting 3/permission-0 command " + json::parse(options).dump());
  EXPECT_EQ(shown.back(), R"(waiting 3/permission-1 command [{"kind":"allow_once","optionId":"a2"}])");

  // Each answer repeats the agent's id with its JSON type, the text "perm-7" and the number 8. The
  // second request was refused but offers only allow_once, so no option fits and the outcome is
  // "cancelled" instead of a2.
  EXPECT_EQ(received(5),
            (Lines{kInitialize,
                   R"({"id":2,"jsonrpc":"2.0","method":"session/load","params":{"cwd":)" + json(worktree()).dump() +
                       R"(,"mcpServers":[],"sessionId":"sess-old"}})",
                   prompt_request("sess-old"),
                   R"({"id":"perm-7","jsonrpc":"2.0","result":{"outcome":{"optionId":"a1","outcome":"selected"}}})",
                   R"({"id":8,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"}));
}

TEST_F(AcpClientTest, CancelWhileThePromptIsUnansweredEndsTheTurn) {
  FakeHooks hooks;
  // The last record turns to "waiting" once the permission request is stored. No answer is set up
  // for it, so the cancellation is what ends the wait. The check for an empty list must come
  // first, as back() needs an element.
  hooks.cancel_when = [](const std::vector<Conversation>& records) {
    return !records.empty() && records.back().status == "waiting";
  };
  auto done = drive(
      {
          R"(send {"jsonrpc":"2.0","id":1,"result":{}})",
          R"(send {"jsonrpc":"2.0","id":2,"result":{"sessionId":"sess-c"}})",
          "await session/prompt",
          R"(send {"jsonrpc":"2.0","id":4,"method":"session/request_permission","params":{"options":[]}})",
      },
      conversation(), hooks);
  ASSERT_TRUE(done) << done.error().full_message();

  // A cancelled turn is a successful result with its own status and no error text, and the open
  // request is dropped from the record.
  EXPECT_EQ(done->status, "cancelled");
  EXPECT_EQ(done->error, std::nullopt);
  EXPECT_TRUE(done->pending.empty());
  // The fourth line, after initialize, session/new and the prompt. It has no id because it is a
  // notification, to which JSON-RPC sends no reply.
  EXPECT_EQ(received(4).back(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"sess-c"}})");
}

// The script opens the session but never answers the prompt, so the limit passed to drive is what
// ends the turn.
TEST_F(AcpClientTest, TimeLimitEndsATurnTheAgentNeverAnswers) {
  FakeHooks hooks;
  auto done = drive({R"(send {"jsonrpc":"2.0","id":1,"result":{}})",
                     R"(send {"jsonrpc":"2.0","id":2,"result":{"sessionId":"sess-t"}})"},
                    conversation(), hooks, 300ms);
  ASSERT_TRUE(done) << done.error().full_message();
  EXPECT_EQ(done->status, "timedOut");
  // The text is fixed: it speaks of 30 minutes although the limit here is 300 ms.
  EXPECT_EQ(done->error, "This turn exceeded its 30-minute limit");
}

// Fifty megabytes in one line cost the turn a notice, not the turn: the
// messages after it are taken as ever, and the record stays small.
TEST_F(AcpClientTest, ALineOverTheLimitLeavesANoticeAndTheTurnGoesOn) {
  FakeHooks hooks;
  auto done = drive({R"(send {"jsonrpc":"2.0","id":1,"result":{}})",
                     R"(send {"jsonrpc":"2.0","id":2,"result":{"sessionId":"s"}})", "await session/prompt",
                     "long 50000000", chunk("agent_message_chunk", "after"),
                     R"(send {"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}})"},
                    conversation(), hooks);
  ASSERT_TRUE(done) << done.error().full_message();
  EXPECT_EQ(done->status, "completed");
  std::vector<std::string> shown;
  for (const Item& item : done->items) shown.push_back(item.kind + " " + item.title + ": " + item.text);
  // The notice stands where the cut line arrived, between the request and the later reply.
  EXPECT_EQ(shown, (std::vector<std::string>{"userMessage You · turn 1: Please look",
                                             "notice Output cut: A line of the agent's output over 2 MiB was cut",
                                             "agentMessage Claude: after"}));
  // Checked on every stored record, so the long line may not slip into an early one either.
  for (const Conversation& record : hooks.records) EXPECT_LT(write_conversation(record).size(), 4096u);
}

// These failures come back as an error from drive, unlike a cancellation or a timeout, which
// return a record with a status.
TEST_F(AcpClientTest, BrokenAdapterOutputFailsTheTurn) {
  const std::string kInitialized = R"(send {"jsonrpc":"2.0","id":1,"result":{}})";
  const std::string kOpened = R"(send {"jsonrpc":"2.0","id":2,"result":{"sessionId":"s"}})";
  struct Case {
    Lines steps;
    const char* expected;
  };
  // A closed output fails the turn whatever the exit code, 0 or 3. A session id of the wrong type,
  // like 7, is reported as missing, while a text of 257 characters is reported as invalid. The
  // permission request with a name of 262144 characters is still far below the 2 MiB line limit,
  // so it gets through the framing and is refused for its own size.
  const Case cases[] = {
      {{kInitialized, kOpened, "await session/prompt", "exit 3"}, "ACP agent closed stdout"},
      {{kInitialized, "exit 0"}, "ACP agent closed stdout"},
      {{kInitialized, "raw {\"a\":\"\\377\"}\\n"}, "ACP output is not UTF-8"},
      {{kInitialized, R"(send {"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"no room"}})"},
       "ACP session/new failed: no room"},
      {{R"(send {"jsonrpc":"2.0","id":1,"error":{"code":1}})"}, "ACP initialize failed: unknown error"},
      {{kInitialized, R"(send {"jsonrpc":"2.0","id":2,"result":{"sessionId":")" + std::string(257, 's') + "\"}}"},
       "ACP returned an invalid sessionId"},
      {{kInitialized, R"(send {"jsonrpc":"2.0","id":2,"result":{"sessionId":7}})"}, "ACP did not return sessionId"},
      {{kInitialized, kOpened, "await session/prompt",
        R"(send {"jsonrpc":"2.0","id":5,"method":"session/request_permission","params":{"options":[{"name":")" +
            std::string(262144, 'n') + "\"}]}}"},
       "ACP permission request exceeds the review limit"},
  };
  for (const auto& c : cases) {
    FakeHooks hooks;
    auto done = drive(c.steps, conversation(), hooks);
    ASSERT_FALSE(done) << c.expected;
    // message() is the short text only; for bad UTF-8, full_message() would add the place of the
    // bad byte.
    EXPECT_EQ(done.error().message(), c.expected);
    // All cases share one worktree, so the lines written to one adapter would still be there for
    // the next. The steps need no such care, as drive writes them for each case.
    std::filesystem::remove(worktree_ / "acp-received");
  }
}

TEST_F(AcpClientTest, AnswersTheClientCannotDeliverFailTheTurn) {
  const Lines asked = {
      R"(send {"jsonrpc":"2.0","id":1,"result":{}})",
      R"(send {"jsonrpc":"2.0","id":2,"result":{"sessionId":"s"}})",
      "await session/prompt",
      R"(send {"jsonrpc":"2.0","id":4,"method":"session/request_permission","params":{"options":[]}})",
  };
  FakeHooks questions;
  // The id is right but the answer is of the wrong sort: text answers to questions where a
  // permission takes a yes or no.
  questions.answers = {{"1/permission-0", Answer{Answer::Answers{{{"q", "a"}}}}}};
  auto done = drive(asked, conversation(), questions);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "ACP permission requests do not accept question answers");

  // A request of the record that this client never held.
  FakeHooks stale;
  Conversation record = conversation();
  record.pending.push_back(PendingRequest{"1/permission-9", "command", json::array()});
  // Stored up front so that shown() finds the request and the hook hands out its answer. Without
  // it the answer would be held back and the client would never meet an id it does not know.
  stale.records.push_back(record);
  stale.answers = {{"1/permission-9", decision(true)}};
  done = drive(asked, record, stale);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "This ACP request is no longer active");
}

TEST_F(AcpClientTest, AStrayProcessHoldingTheAdaptersOutputDoesNotHoldTheTurn) {
  FakeHooks hooks;
  auto done = drive(
      {
          R"(send {"jsonrpc":"2.0","id":1,"result":{}})",
          R"(send {"jsonrpc":"2.0","id":2,"result":{"sessionId":"s"}})",
          "await session/prompt",
          "stray",
          R"(send {"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}})",
      },
      conversation(), hooks);
  // Let the stray process go and wait for its end before any assertion: a failing ASSERT leaves
  // the test at once, and the process would live on past its worktree. The turn is already over
  // here, although that process was still holding the output.
  corvandel::testing::write_file(worktree_ / "acp-release", "");
  corvandel::testing::wait_until_dead(std::stoi(corvandel::testing::read_file(worktree_ / "acp-stray")));
  ASSERT_TRUE(done) << done.error().full_message();
  EXPECT_EQ(done->status, "completed");
}

TEST_F(AcpClientTest, AnAdapterThatCannotStartIsReported) {
  // The path lies in a fresh temporary folder, so nothing can exist there. The failure comes from
  // spawn itself, before any turn begins.
  auto client = Client::spawn(util::Command((worktree_ / "missing-adapter").string()), worktree_.path());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "Could not start ACP adapter");
}

TEST(AcpAdapterCommand, EnvironmentNamesTheProgramWhole) {
  struct Case {
    std::optional<std::string> claude;
    std::optional<std::string> any;
    const char* expected;
  };
  // The variable for Claude wins over the general one, and with neither set the built-in name is
  // used. The space in "/opt/acp adapter" is part of the program's name: the value is not split
  // into a program and arguments.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "claude-code-acp"},
      {std::nullopt, "/opt/acp adapter", "/opt/acp adapter"},
      {"my-claude-acp", "/opt/acp", "my-claude-acp"},
  };
  corvandel::testing::TempDir folder;
  for (const auto& c : cases) {
    // Both settings last for one pass of the loop, so the values of one case do not reach the
    // next.
    corvandel::testing::ScopedEnv claude("CORVANDEL_CLAUDE_ACP_COMMAND", c.claude);
    corvandel::testing::ScopedEnv any("CORVANDEL_ACP_COMMAND", c.any);
    EXPECT_EQ(claude_program(), c.expected);
    util::Command command = claude_command(folder.path());
    EXPECT_EQ(command.program(), c.expected);
    EXPECT_TRUE(command.arguments().empty());
    EXPECT_EQ(command.working_dir(), folder.path());
  }
}

// Turns run through Client::drive, so start, send and answer all refuse with the same message.
// Only stop succeeds, even for a record that was never started.
TEST(AcpTransport, OnlyStopIsServed) {
  AcpTransport transport;
  Conversation record;
  const std::string refused = "ACP transport must be driven by its stdio event loop";
  EXPECT_EQ(transport.start(record, "hi").error().message(), refused);
  EXPECT_EQ(transport.send(record, "hi").error().message(), refused);
  EXPECT_EQ(transport.answer(record, "1/permission-0", decision(true)).error().message(), refused);
  EXPECT_TRUE(transport.stop(record));
}

}  // namespace
}  // namespace corvandel::conversations::transport::acp
