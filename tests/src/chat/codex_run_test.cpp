// The Codex driver's parts that need no app server: the messages it
// writes, the items it shows, the approval input, and a run handle over a
// pipe whose other end the test reads as Codex would.
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "src/chat/codex_run_internal.h"

namespace corvandel::chat::codex_run {
namespace {

namespace approvals = control::approvals;

ChatTurn turn_with(std::optional<std::string> model, std::optional<std::string> resume) {
  ChatTurn turn;
  turn.run_id = "r";
  turn.agent = "codex";
  turn.cwd = "/p";
  turn.prompt = "go";
  turn.model = std::move(model);
  turn.resume = std::move(resume);
  return turn;
}

TEST(CodexMessages, TheThreadRequestNamesTheModelAndTheResumedThreadOnlyWhenGiven) {
  struct Case {
    std::optional<std::string> model, resume;
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt,
       R"({"id":"corvandel-thread","method":"thread/start","params":{"approvalPolicy":"on-request","approvalsReviewer":"user","cwd":"/p","sandbox":"workspace-write"}})"},
      {"", "", R"({"id":"corvandel-thread","method":"thread/start","params":{"approvalPolicy":"on-request","approvalsReviewer":"user","cwd":"/p","sandbox":"workspace-write"}})"},
      {"m", "t9",
       R"({"id":"corvandel-thread","method":"thread/resume","params":{"approvalPolicy":"on-request","approvalsReviewer":"user","cwd":"/p","model":"m","sandbox":"workspace-write","threadId":"t9"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(thread_request(turn_with(c.model, c.resume)).dump(), c.line);
  EXPECT_EQ(interrupt_request("t", "u").dump(),
            R"({"id":"corvandel-interrupt","method":"turn/interrupt","params":{"threadId":"t","turnId":"u"}})");
}

TEST(CodexMessages, ItemsAreShownWithTheWindowsTypesBesideCodexsOwnMembers) {
  struct Case {
    std::string item;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {R"({"type":"webSearch","query":"q"})", R"({"query":"q","type":"web_search"})"},
      {R"({"type":"mcpToolCall"})", R"({"type":"mcp_tool_call"})"},
      {R"({"type":"fileChange","status":"declined"})", R"({"status":"failed","type":"file_change"})"},
      {R"({"type":"reasoning","status":"completed"})", R"({"status":"completed","type":"reasoning"})"},
      {R"({"type":7,"aggregatedOutput":null,"exitCode":null})",
       R"({"aggregatedOutput":null,"aggregated_output":null,"exitCode":null,"exit_code":null,"type":""})"},
      {R"({"id":"x"})", R"({"id":"x","type":""})"},
      {"null", R"({"type":""})"},
      {"[1]", R"({"type":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(translate_item(json::parse(c.item)).dump(), c.shown) << c.item;
}

TEST(CodexMessages, ShownQuestionIdsCarryTheRequestIdAsCompactJson) {
  EXPECT_EQ(shown_question_id("r", 7, 0), "r:7:0");
  EXPECT_EQ(shown_question_id("r", "a b", 1), "r:\"a b\":1");
  EXPECT_EQ(shown_question_id("r", nullptr, 2), "r:null:2");
}

TEST(CodexApprovalInput, TheInputIsCompletedFromTheStartedItemItNames) {
  const std::map<std::string, json> started = {
      {"c", json::parse(R"({"id":"c","type":"commandExecution","command":"make"})")},
      {"f", json::parse(R"({"id":"f","type":"fileChange","changes":[{"kind":"x"}]})")},
  };
  struct Case {
    std::string params;
    std::string input;
  };
  const std::vector<Case> cases = {
      {R"({"itemId":"c","reason":" why "})", R"({"command":"make","itemId":"c","reason":" why ","title":" why "})"},
      // No change with a path: the grant root names the files.
      {R"({"itemId":"f","grantRoot":"/g","reason":""})",
       R"({"changes":[{"kind":"x"}],"file_path":"/g","grantRoot":"/g","itemId":"f","reason":"","title":"Apply the proposed file changes"})"},
      {R"({"itemId":"gone","file_path":"own","grantRoot":"/g","reason":7})",
       R"({"file_path":"own","grantRoot":"/g","itemId":"gone","reason":7,"title":"Apply the proposed file changes"})"},
      {"null", R"({"title":"Apply the proposed file changes"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(approval_input(json::parse(c.params), started).dump(), c.input) << c.params;
}

// A handle whose standard input is a pipe the test reads as Codex.
class CodexHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pipe = util::make_pipe();
    ASSERT_TRUE(pipe);
    codex_side_ = std::move(pipe->read);
    handle_ = std::make_shared<Handle>("r", std::optional<std::string>("chat"), std::move(pipe->write), queue_);
  }

  // The lines written so far.
  std::vector<std::string> written() {
    (void)util::set_nonblocking(codex_side_.get());
    char buffer[4096];
    for (ssize_t n; (n = ::read(codex_side_.get(), buffer, sizeof buffer)) > 0;) pending_.append(buffer, n);
    std::vector<std::string> lines;
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
      lines.push_back(pending_.substr(0, end));
    }
    return lines;
  }

  Outcome<void> ask(const std::string& message) {
    return handle_->ask(json::parse(message), [this](const json& line) { shown_.push_back(line.dump()); });
  }

  std::shared_ptr<approvals::Queue> queue_ = std::make_shared<approvals::Queue>();
  util::UniqueFd codex_side_;
  std::shared_ptr<Handle> handle_;
  std::vector<std::string> shown_;
  std::string pending_;
};

TEST_F(CodexHandle, AMalformedQuestionRequestEndsTheTurnAndRegistersNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":1,"params":{}})", "Codex sent malformed questions"},
      {R"({"id":1,"params":{"questions":{}}})", "Codex sent malformed questions"},
      {R"({"id":1,"params":{"questions":[]}})", "Codex sent an empty question request"},
      {R"({"id":1,"params":{"questions":[{"id":"a","question":"?"},{"id":"","question":"?"}]}})", "Codex question has no id"},
      {R"({"id":1,"params":{"questions":[{"id":"a","question":""}]}})", "Codex question has no prompt"},
  };
  for (const auto& [message, error] : cases) EXPECT_EQ(ask(message).error(), error) << message;
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(handle_->answer("r:1:0", "x").error(), "That question is no longer waiting");
}

TEST_F(CodexHandle, AnswersGoOutTogetherOnceAndResolvedRequestsExpire) {
  ASSERT_TRUE(ask(R"({"id":3,"params":{"questions":[{"id":"a","question":"A?"},{"id":"b","question":"B?"}]}})"));
  ASSERT_TRUE(ask(R"({"params":{"questions":[{"id":"c","question":"C?","options":[{"label":"yes"},{"x":1}]}]}})"));
  EXPECT_EQ(shown_, (std::vector<std::string>{
                        R"({"id":"r:3:0","options":[],"prompt":"A?","type":"question"})",
                        R"({"id":"r:3:1","options":[],"prompt":"B?","type":"question"})",
                        R"({"id":"r:null:0","options":["yes"],"prompt":"C?","type":"question"})",
                    }));
  ASSERT_TRUE(handle_->answer("r:3:1", "second"));
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(handle_->answer("r:3:1", "again").error(), "That question was already answered");
  ASSERT_TRUE(handle_->answer("r:3:0", "first"));
  EXPECT_EQ(written(), std::vector<std::string>{
                           R"({"id":3,"result":{"answers":{"a":{"answers":["first"]},"b":{"answers":["second"]}}}})"});
  EXPECT_EQ(handle_->answer("r:3:0", "late").error(), "That question is no longer waiting");

  const json other = 9;
  EXPECT_TRUE(handle_->expire_questions(&other).empty());
  const json none;
  EXPECT_EQ(handle_->expire_questions(&none), std::vector<json>{json::parse(R"({"id":"r:null:0","type":"question.expired"})")});
  EXPECT_TRUE(handle_->expire_questions(nullptr).empty());
}

TEST_F(CodexHandle, AnAnswersReplyThatCannotBeWrittenLeavesTheRequestWaiting) {
  ASSERT_TRUE(ask(R"({"id":"q","params":{"questions":[{"id":"a","question":"A?"},{"id":"b","question":"B?"}]}})"));
  ASSERT_TRUE(handle_->answer("r:\"q\":0", "one"));
  codex_side_.reset();
  EXPECT_FALSE(handle_->answer("r:\"q\":1", "two"));
  // Still waiting, with both answers kept, until the turn ends.
  EXPECT_EQ(handle_->answer("r:\"q\":0", "again").error(), "That question was already answered");
  EXPECT_EQ(handle_->answer("r:\"q\":1", "again").error(), "That question was already answered");
  EXPECT_TRUE(handle_->expire_questions(nullptr).empty());
  EXPECT_EQ(handle_->answer("r:\"q\":1", "again").error(), "That question is no longer waiting");
}

TEST_F(CodexHandle, ApprovalsAreDeclinedWithoutAQueueOrAfterTheTurnAndAcceptedWhenRemembered) {
  const json input = {{"command", "ls"}};
  Handle without_queue("r", std::nullopt, util::UniqueFd(), nullptr);
  EXPECT_EQ(ask_approval(without_queue, "item/commandExecution/requestApproval", input), json({{"decision", "decline"}}));

  // An allow remembered for the chat lets the same tool through unasked.
  approvals::ApprovalRequest earlier;
  earlier.chat_id = "chat";
  earlier.tool_name = "Shell";
  const std::string earlier_id = queue_->submit(earlier).id;
  ASSERT_TRUE(queue_->decide(earlier_id, approvals::Resolution{approvals::Decision::Allow, true, std::nullopt}));
  (void)queue_->wait(earlier_id);
  EXPECT_EQ(ask_approval(*handle_, "item/commandExecution/requestApproval", input), json({{"decision", "accept"}}));
  EXPECT_TRUE(queue_->pending().empty());

  handle_->expire_approvals();
  EXPECT_EQ(ask_approval(*handle_, "item/fileChange/requestApproval", input), json({{"decision", "decline"}}));
  EXPECT_TRUE(queue_->pending().empty());
}

TEST_F(CodexHandle, TheEndOfTheTurnDeniesOnlyItsOwnWaitingApprovals) {
  approvals::ApprovalRequest elsewhere;
  elsewhere.run_id = "another-run";
  elsewhere.tool_name = "Edit";
  const std::string other_id = queue_->submit(elsewhere).id;

  json decision;
  std::thread asking([&] {
    decision = ask_approval(*handle_, "item/fileChange/requestApproval", json{{"token", "sk-ant-api03-abcdefghijklmnopqrstuvwxyz"}});
  });
  // Wait until it waits in the queue.
  std::optional<approvals::ApprovalRequest> mine;
  while (!mine) {
    for (const auto& request : queue_->pending()) {
      if (request.run_id == "r") mine = request;
    }
    if (!mine) std::this_thread::yield();
  }
  EXPECT_EQ(mine->source, "codex");
  EXPECT_EQ(mine->tool_name, "Edit");
  EXPECT_EQ(mine->chat_id, "chat");
  EXPECT_EQ(mine->input.dump().find("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << mine->input.dump();
  handle_->expire_approvals();
  asking.join();
  EXPECT_EQ(decision, json({{"decision", "decline"}}));
  ASSERT_EQ(queue_->pending().size(), 1u);
  EXPECT_EQ(queue_->pending().front().id, other_id);
}

TEST_F(CodexHandle, ACancelInterruptsOnlyAStartedTurnButEndsTheApprovalsEitherWay) {
  {
    std::lock_guard lock(handles().mutex);
    handles().by_run.insert_or_assign("r", handle_);
  }
  EXPECT_FALSE(cancel("r"));
  EXPECT_TRUE(handle_->ended());
  EXPECT_TRUE(written().empty());
  handle_->set_turn("t", "u");
  EXPECT_TRUE(cancel("r"));
  EXPECT_EQ(written(), std::vector<std::string>{
                           R"({"id":"corvandel-interrupt","method":"turn/interrupt","params":{"threadId":"t","turnId":"u"}})"});
  // Other runs are not Codex's: the answer command tries its other runs.
  EXPECT_FALSE(cancel("other"));
  EXPECT_FALSE(answer("other", "other:1:0", "x").has_value());
  EXPECT_EQ(answer("r", "r:1:0", "x")->error(), "That question is no longer waiting");
  std::lock_guard lock(handles().mutex);
  handles().by_run.erase("r");
}

}  // namespace
}  // namespace corvandel::chat::codex_run
