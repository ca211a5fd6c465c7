// The machine endpoint through the command harness: machine_subscribe with
// a channel, machine_request answered by "reply" events there, a real git
// repository, and a chat turn of the fake agents of tests/fixtures/chat
// started and stopped through the endpoint.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/chat_runs_fixture.h"
#include "tests/support/command_harness.h"
#include "tests/support/git_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvandel::testing::chat_e2e::kFakes;
using nlohmann::json;

// Talks to the machine endpoint in a harness process, where a request has two results: the
// command's own answer, matched by a number, and later events on a channel, matched by the
// request's text id. The fixture reads one stream of lines and sorts them into answers and events,
// so waiting for one kind does not lose the other. Events are kept for the whole test and each
// wait searches them from the first. The constructor subscribes, and both tests then send
// machine.start before other requests.
constexpr int kEndpointEvents = 1;

class MachineEndpoint : public ::testing::Test {
 protected:
  MachineEndpoint() {
    const char* path = std::getenv("PATH");
    // The folder of the fakes comes first on PATH, so an agent looked up by name is a fake even
    // where a real one is installed.
    harness_.emplace(CORVANDEL_HARNESS_BINARY, dir_.path(),
                     corvandel::testing::HarnessOptions{
                         .home = dir_ / "h",
                         .env = {{"PATH", kFakes.string() + ":" + (path ? path : "/usr/bin:/bin")}, {"SHELL", "/bin/sh"}}});
    // Subscribing comes before any request, because replies arrive only as events on this channel.
    EXPECT_EQ(call("machine_subscribe", {{"onEvent", {{"__channel", kEndpointEvents}}}})["ok"], true);
  }

  json call(const std::string& cmd, const json& args) { return answer(harness_->send(cmd, args)); }
  // Reads on until the answer with this number has come, storing events met on the way. If the
  // harness ends first, the caller gets a failed answer instead of waiting for ever.
  json answer(int id) {
    while (!answers_.contains(id)) {
      if (!absorb_next()) return json{{"ok", false}, {"error", "harness ended"}};
    }
    return answers_[id];
  }
  // Sends the request; the command answers null at once.
  void send(const json& request) { EXPECT_EQ(call("machine_request", {{"request", request}})["result"], nullptr); }
  // The reply event of the request with that id.
  json reply(const std::string& id) {
    // The search starts at the oldest event, so an id used for a second reply would find the first
    // one again. Give every answered request in a test a new id.
    return wait_for([&](const json& event) { return event["kind"] == "reply" && event["id"] == id; });
  }
  json request(const json& made) {
    send(made);
    return reply(made["id"]);
  }
  // Looks at stored events before reading new ones, so an event that came before the call is found
  // too, and waits need not follow the order of arrival. Returns null when the harness ends
  // without a match.
  json wait_for(const std::function<bool(const json&)>& done) {
    for (std::size_t seen = 0;; ++seen) {
      while (seen >= events_.size()) {
        if (!absorb_next()) return nullptr;
      }
      if (done(events_[seen])) return events_[seen];
    }
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> found;
    for (const json& event : events_) found.push_back(event["kind"]);
    return found;
  }

  // Declared before harness_ and so destroyed after it: the folder outlives the process that works
  // in it.
  corvandel::testing::TempDir dir_;
  std::optional<corvandel::testing::CommandHarness> harness_;
  std::vector<json> events_;

 private:
  bool absorb_next() {
    json line = harness_->next_kept_line();
    if (line.is_null()) return false;
    // Lines that are neither an event on this channel nor a numbered answer are dropped, but still
    // return true, because the stream has not ended.
    if (line.contains("channel") && line["channel"] == kEndpointEvents) {
      events_.push_back(line["message"]);
    } else if (!line.contains("channel") && line.contains("id") && line["id"].is_number()) {
      answers_[line["id"].get<int>()] = line;
    }
    return true;
  }
  std::map<int, json> answers_;
};

TEST_F(MachineEndpoint, RequestsAreAnsweredAsReplyEventsAndCommitsLand) {
  json started = request({{"id", "start"}, {"method", "machine.start"}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["result"]["state"], "up");
  // The session event came before the reply to the start request.
  EXPECT_EQ(kinds().front(), "session");

  // Without an id there is nothing to address a reply to, so the refusal is in the command's own
  // answer. That is why this uses call and not request.
  const std::string refused = call("machine_request", {{"request", {{"method", "machine.start"}}}})["error"];
  EXPECT_TRUE(refused.starts_with("Not a machine request: ")) << refused;
  EXPECT_EQ(request({{"id", "x1"}, {"method", "machine.reset"}})["error"],
            "unknown method \"machine.reset\"; expected machine.*, chats.send, chats.stop, approvals.list, "
            "approvals.decide, request.status, files.*, git.*, github.*");
  EXPECT_EQ(request({{"id", "x2"}, {"method", "files.read"}, {"projectRoot", "/"}, {"params", {{"path", "a"}}}})["error"],
            "Choose a project folder, not the filesystem root");
  EXPECT_EQ(request({{"id", "x3"}, {"method", "approvals.list"}})["result"], json::array());
  EXPECT_EQ(request({{"id", "x4"}, {"method", "approvals.decide"},
                     {"params", {{"request_id", "11111111-1111-4111-8111-111111111111"}, {"approval_id", "a-1"},
                                 {"decision", "allow"}}}})["error"],
            "approval a-1 is not pending");

  corvandel::testing::GitRepo repo;
  // The temporary folder may be reached through a symbolic link; the canonical path is the real
  // one.
  const std::string root = fs::canonical(repo.root()).string();
  const auto in_repo = [&](const std::string& id, const std::string& method, json params) {
    return request({{"id", id}, {"method", method}, {"projectRoot", root}, {"params", std::move(params)}});
  };
  ASSERT_EQ(in_repo("save", "files.save",
                    {{"request_id", "22222222-2222-4222-8222-222222222222"}, {"path", "notes.txt"}, {"content", "n\n"}})["ok"],
            true);
  ASSERT_EQ(in_repo("stage", "git.stage",
                    {{"request_id", "33333333-3333-4333-8333-333333333333"}, {"path", "notes.txt"}, {"staged", true}})["ok"],
            true);
  // Read after staging, so that the revision the commit expects describes the state with notes.txt
  // staged.
  const std::string revision = in_repo("status", "git.status", nullptr)["result"]["revision"];
  const json commit_params = {{"request_id", "44444444-4444-4444-8444-444444444444"}, {"message", "Add notes"},
                              {"expected_revision", revision}};
  json committed = in_repo("commit", "git.commit", commit_params);
  ASSERT_EQ(committed["ok"], true) << committed.dump();
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "Add notes");
  EXPECT_EQ(committed["result"]["commit"], repo.head());
  // The same commit again is its replay, not a second commit.
  EXPECT_EQ(in_repo("again", "git.commit", commit_params)["result"], committed["result"]);
  // One commit was there before and one was added; the repeated request, with the same request_id,
  // added none.
  EXPECT_EQ(repo.git({"rev-list", "--count", "HEAD"}), "2");
  // The lookup goes by the request_id of the commit in params; the outer id "s" only names this
  // question.
  json status = request({{"id", "s"}, {"method", "request.status"},
                         {"params", {{"request_id", "44444444-4444-4444-8444-444444444444"}}}});
  EXPECT_EQ(status["result"]["status"], "done");
  EXPECT_EQ(harness_->exit(), 0);
}

TEST_F(MachineEndpoint, AChatTurnStreamsThroughTheEndpointAndStopsThere) {
  ASSERT_EQ(request({{"id", "start"}, {"method", "machine.start"}})["ok"], true);
  const fs::path cwd = dir_ / "run";
  fs::create_directories(cwd);
  // The fake agent takes its behaviour from this file in its working folder, so it must be written
  // before the turn is sent.
  std::ofstream(cwd / "scenario") << "wait";
  const json turn = {{"runId", "run-1"}, {"agent", "opencode"}, {"cwd", cwd.string()}, {"prompt", "hi"}, {"model", "m"}};
  // Uses send and not request: the reply comes only when the turn ends, so waiting for it here
  // would block before the stop below.
  send({{"id", "turn"}, {"method", "chats.send"},
        {"params", {{"request_id", "55555555-5555-4555-8555-555555555555"}, {"turn", turn}}}});
  // Waits for a line from the agent itself, so the stop meets a running turn and not one still
  // starting.
  wait_for([](const json& event) {
    return event["kind"] == "chat" && event["id"] == "turn" && event["event"]["kind"] == "line" &&
           event["event"]["line"] == "ready";
  });
  // The id is in flight: a second request under it is refused by the command.
  EXPECT_EQ(call("machine_request", {{"request", {{"id", "turn"}, {"method", "machine.start"}}}})["error"],
            "turn is still running");
  EXPECT_EQ(request({{"id", "stop"}, {"method", "chats.stop"},
                     {"params", {{"request_id", "66666666-6666-4666-8666-666666666666"}, {"chat_id", "run-1"}}}})["result"],
            json::object());
  json ended = reply("turn");
  // A stopped turn still gets a reply with ok true; that it was cancelled shows only in the exit
  // event.
  EXPECT_EQ(ended, json({{"kind", "reply"}, {"id", "turn"}, {"ok", true}, {"result", {{"chat_id", "run-1"}}}, {"error", nullptr}}));
  json exit = wait_for([](const json& event) { return event["kind"] == "chat" && event["event"]["kind"] == "exit"; });
  EXPECT_EQ(exit["event"]["cancelled"], true);
  // The session counted the turn.
  wait_for([](const json& event) { return event["kind"] == "turnStarted" && event["threadId"] == "run-1"; });
  wait_for([](const json& event) { return event["kind"] == "turnFinished" && event["threadId"] == "run-1"; });
  EXPECT_EQ(harness_->exit(), 0);
}

}  // namespace
