// Codex chat runs through the command harness: the fake app server of
// tests/fixtures/chat/codex (named by CORVANDEL_CODEX_BIN) records every
// line the desktop writes to it and plays the scenario of its folder; its
// questions are answered with chat_answer and its approvals decided in the
// real approvals queue, as the window does.
#include <sys/types.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/chat_runs_fixture.h"

namespace {

namespace fs = std::filesystem;
using corvandel::testing::wait_until_dead;
using corvandel::testing::chat_e2e::alive;
using corvandel::testing::chat_e2e::ChatRuns;
using corvandel::testing::chat_e2e::kFakes;
using corvandel::testing::chat_e2e::read_json;
using corvandel::testing::chat_e2e::read_pid;
using nlohmann::json;

// Compared byte for byte with the first line the fake receives, so the key order and the version
// inside have to match what the program sends.
const std::string kInitialize =
    R"({"id":"corvandel-init","method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"corvandel","version":"0.10.2"}}})";

// Compared as a whole object, so an added or missing field in the event fails the test too. The
// limit is null in the runs tested here.
json exit_event(json code, bool cancelled) {
  return {{"kind", "exit"}, {"code", code}, {"cancelled", cancelled}, {"limit", nullptr}};
}

// Each test names a scenario for its folder, starts a run there and then compares two records:
// what the fake wrote down as received, and what the window was shown on the run's channel.
// Protocol lines are compared as text, so key order and spacing matter.
class CodexRuns : public ChatRuns {
 protected:
  CodexRuns() : ChatRuns({{"CORVANDEL_CODEX_BIN", (kFakes / "codex").string()}}) {}

  // The lines the fake read, as the desktop wrote them.
  static std::vector<std::string> received(const fs::path& cwd) {
    // A missing record gives an empty list and no error, so callers that index into it check the
    // size first.
    std::ifstream in(record(cwd) / "received.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The whole line has to match, not a part of it, so the type of an id counts: 11 and "11" are
  // different.
  static bool received_line(const fs::path& cwd, const std::string& line) {
    for (const std::string& got : received(cwd)) {
      if (got == line) return true;
    }
    return false;
  }

  // Asks for gpt-5 unless extra says otherwise. A case that leaves extra as {} passes a JSON null,
  // on which update() would throw, hence the check.
  json codex_turn(const std::string& run_id, const fs::path& cwd, json extra = json::object()) {
    json made = turn(run_id, "codex", cwd, {{"model", "gpt-5"}});
    if (extra.is_object()) made.update(extra);
    return made;
  }

  // The app server is gone once the run has ended.
  void expect_stopped(const fs::path& cwd) {
    // The fake recorded its own pid, and the file outlives the process. A failed ASSERT leaves
    // this helper only, and the calling test goes on.
    const pid_t pid = read_pid(record(cwd) / "pid");
    ASSERT_GT(pid, 0);
    wait_until_dead(pid);
    EXPECT_FALSE(alive(pid));
  }

  // Waits for the first waiting approval that matches, as the window is
  // told of it.
  json pending_approval(const std::function<bool(const json&)>& match) {
    // One change can add several requests. The wait finds a change that holds a match, and the
    // second loop picks the request out of it. So match runs more than once on the same request
    // and must give the same answer each time. Callers test the result with is_object(), which a
    // null fails.
    json heard = window_event("corvandel://approvals", [&](const json& change) {
      for (const json& request : change["added"]) {
        if (match(request)) return true;
      }
      return false;
    });
    for (const json& request : heard["added"]) {
      if (match(request)) return request;
    }
    return nullptr;
  }
};

TEST_F(CodexRuns, AStreamedTurnWritesTheProtocolExactlyAndShowsCodexItemsAsEventLines) {
  // The first name is the folder and the second is the scenario that the fake plays there.
  const fs::path cwd = folder("stream", "stream");
  json answered = run(codex_turn("s", cwd, {{"chatId", "chat-1"}}), 1);
  ASSERT_EQ(answered["ok"], true) << answered.dump();
  EXPECT_EQ(read_json(record(cwd) / "argv.json"), json({"app-server", "--listen", "stdio://"}));

  // Sorted keys, no "jsonrpc", string ids of our own; Codex's request ids
  // are echoed as they came.
  const std::vector<std::string> expected_writes = {
      kInitialize,
      R"({"method":"initialized"})",
      R"({"id":"corvandel-thread","method":"thread/start","params":{"approvalPolicy":"on-request","approvalsReviewer":"user","cwd":")" +
          cwd.string() + R"(","model":"gpt-5","sandbox":"workspace-write"}})",
      R"({"id":"corvandel-turn","method":"turn/start","params":{"collaborationMode":{"mode":"default","settings":{"developer_instructions":null,"model":"gpt-fake","reasoning_effort":null}},"input":[{"text":"hi","text_elements":[],"type":"text"}],"threadId":"thread-1"}})",
      R"({"error":{"code":-32601,"message":"This request is not supported by Corvandel"},"id":99})",
  };
  // The thread is requested with gpt-5 but the turn names gpt-fake, the model reported back for
  // the thread. The last line answers a request that Corvandel does not support: it gets an error
  // under its own numeric id 99, so the app server is not left waiting for a reply.
  EXPECT_EQ(received(cwd), expected_writes);

  const std::vector<json>& got = events(1);
  // front() and back() on an empty list are undefined, so the test has to stop here if nothing was
  // shown.
  ASSERT_FALSE(got.empty());
  // The pid must be the one the fake wrote down itself. The model shown at the start is the
  // requested gpt-5, not the reported gpt-fake.
  EXPECT_EQ(got.front(), json({{"kind", "started"}, {"pid", read_pid(record(cwd) / "pid")}, {"model", "gpt-5"}}));
  EXPECT_EQ(got.back(), exit_event(0, false));
  // Stderr travels as events of its own kind and does not mix with the item lines.
  EXPECT_EQ(texts(1, "stderr"), std::vector<std::string>{"codex warming up"});
  // Lines that are not JSON and another thread's messages show nothing.
  const std::vector<std::string> expected_lines = {
      R"({"thread_id":"thread-1","type":"thread.started"})",
      R"({"item":{"id":"m1","text":"Hello from Codex","type":"agent_message"},"type":"item.started"})",
      R"({"item":{"id":"m1","text":"Hello from Codex","type":"agent_message"},"type":"item.completed"})",
      R"({"item":{"aggregatedOutput":"a\n","aggregated_output":"a\n","command":"ls","exitCode":2,"exit_code":2,"id":"c1","status":"failed","type":"command_execution"},"type":"item.completed"})",
      R"({"item":{"id":"p1","text":"step","type":"agent_message"},"type":"item.started"})",
      R"({"type":"turn.completed"})",
  };
  // The command that exited with 2 is shown as failed, while the turn still completes and the run
  // exits with 0. Its output and exit code appear under both spellings, aggregatedOutput and
  // aggregated_output, exitCode and exit_code.
  EXPECT_EQ(texts(1, "line"), expected_lines);
  expect_stopped(cwd);
}

TEST_F(CodexRuns, TheModeAndTheResumedThreadSetTheThreadRequest) {
  // In thread_request, @ marks where the case's folder goes, since that path is known only when
  // the test runs.
  struct Case {
    json extra;
    std::string thread_request;
    std::string collaboration;
  };
  // Plan mode is read-only and does not ask, full has full access and does not ask, and ask treats
  // commands as untrusted. "Plan" with a capital is not plan mode: it gets on-request,
  // workspace-write and the default collaboration. An empty resume starts a new thread, while a
  // real id switches the method to thread/resume and adds threadId.
  const std::vector<Case> cases = {
      {{{"mode", "plan"}}, R"({"id":"corvandel-thread","method":"thread/start","params":{"approvalPolicy":"never","approvalsReviewer":"user","cwd":"@","model":"gpt-5","sandbox":"read-only"}})", "plan"},
      {{{"mode", "full"}}, R"({"id":"corvandel-thread","method":"thread/start","params":{"approvalPolicy":"never","approvalsReviewer":"user","cwd":"@","model":"gpt-5","sandbox":"danger-full-access"}})", "default"},
      {{{"mode", "ask"}, {"resume", ""}}, R"({"id":"corvandel-thread","method":"thread/start","params":{"approvalPolicy":"untrusted","approvalsReviewer":"user","cwd":"@","model":"gpt-5","sandbox":"workspace-write"}})", "default"},
      {{{"mode", "Plan"}, {"resume", "thread-1"}}, R"({"id":"corvandel-thread","method":"thread/resume","params":{"approvalPolicy":"on-request","approvalsReviewer":"user","cwd":"@","model":"gpt-5","sandbox":"workspace-write","threadId":"thread-1"}})", "default"},
  };
  int channel = 0;
  for (const Case& c : cases) {
    ++channel;
    // The number gives each case its own folder and record, though the four play the same
    // scenario.
    const fs::path cwd = folder("mode-" + std::to_string(channel), "stream");
    json answered = run(codex_turn("m" + std::to_string(channel), cwd, c.extra), channel);
    ASSERT_EQ(answered["ok"], true) << answered.dump();
    std::string expected = c.thread_request;
    // Each expected request has to contain one @. Without it find() gives npos and replace()
    // throws.
    expected.replace(expected.find('@'), 1, cwd.string());
    const std::vector<std::string> writes = received(cwd);
    // Entries 2 and 3 are read below. They follow the initialize request and the initialized
    // notice, so the thread request is the third line and the turn request the fourth.
    ASSERT_GE(writes.size(), 4u) << c.extra.dump();
    EXPECT_EQ(writes[2], expected) << c.extra.dump();
    // Only the collaboration mode is compared here; the full text of a turn request is checked in
    // the streamed turn's test.
    EXPECT_EQ(json::parse(writes[3])["params"]["collaborationMode"]["mode"], c.collaboration) << c.extra.dump();
    EXPECT_EQ(events(channel).back(), exit_event(0, false)) << c.extra.dump();
  }
}

// Every way a turn can go wrong ends it with one "turn.failed" line and exit
// code 1, and stops the app server, whatever it was doing.
TEST_F(CodexRuns, ATurnThatGoesWrongEndsWithTurnFailedAndExitCodeOne) {
  struct Case {
    std::string scenario;
    json extra;
    std::vector<std::string> last_lines;
  };
  const std::string failed = R"({"error":{"message":")";
  // The message is put into the JSON unescaped, so it has to be plain text without quotes or
  // backslashes.
  auto failure = [&](const std::string& message) { return failed + message + R"("},"type":"turn.failed"})"; };
  const std::string thread_started = R"({"thread_id":"thread-1","type":"thread.started"})";
  // "early" and "other-thread" expect no thread.started line before the failure. In the first the
  // app server is gone before the turn completes, and in the second the thread that came back is
  // refused.
  const std::vector<Case> cases = {
      {"early", {}, {failure("Codex disconnected before the turn completed")}},
      {"garbage", {}, {thread_started, failure("model not allowed")}},
      {"failed", {}, {thread_started, failure("out of credits")}},
      {"no-model", {}, {thread_started, failure("Codex did not report its turn model")}},
      {"other-thread", {{"resume", "thread-1"}}, {failure("Codex resumed a different thread; refusing to continue")}},
  };
  int channel = 100;
  for (const Case& c : cases) {
    ++channel;
    const fs::path cwd = folder(c.scenario, c.scenario);
    json answered = run(codex_turn("f-" + c.scenario, cwd, c.extra), channel);
    // The command itself succeeds even though the turn failed: the failure is told in the events,
    // not in the answer.
    ASSERT_EQ(answered["ok"], true) << c.scenario << ": " << answered.dump();
    const std::vector<std::string> lines = texts(channel, "line");
    ASSERT_GE(lines.size(), c.last_lines.size()) << c.scenario;
    // Only the tail is compared, so a scenario may show other lines first. The size check above
    // keeps the start of the range inside the list.
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(c.last_lines.size()), lines.end()), c.last_lines)
        << c.scenario;
    EXPECT_EQ(events(channel).back(), exit_event(1, false)) << c.scenario;
    expect_stopped(cwd);
  }
  // A resumed thread that is not the one asked for starts no turn.
  for (const std::string& line : received(dir_ / "runs" / "other-thread")) {
    // The prompt travels in turn/start, so without that line the user's message has not gone into
    // the wrong thread.
    EXPECT_EQ(line.find("turn/start"), std::string::npos) << line;
  }
}

// A message of 64 MiB is told as cut; the turn reads on to its end, and no
// event the window gets comes near the message's size.
TEST_F(CodexRuns, AMessageOverTheLineLimitIsToldAndTheTurnGoesOn) {
  const fs::path cwd = folder("huge", "huge");
  json answered = run(codex_turn("h", cwd), 1);
  ASSERT_EQ(answered["ok"], true) << answered.dump();
  // Notices and finished messages go into one list, because their order is the point: the notice
  // has to stand between the message before the cut and the one after it.
  std::vector<std::string> shown;
  for (const json& event : events(1)) {
    // Checked on each event of the run, whatever its kind, so the huge text cannot slip through in
    // a started line or a notice.
    EXPECT_LT(event.dump().size(), 4096u) << event["kind"];
    if (event["kind"] == "notice") shown.push_back("notice " + event["text"].get<std::string>());
    if (event["kind"] != "line") continue;
    const json line = json::parse(event["line"].get<std::string>());
    // Started items carry the text as well, so counting them would list a message twice.
    if (line["type"] == "item.completed" && line["item"]["type"] == "agent_message") {
      shown.push_back("line " + line["item"]["text"].get<std::string>());
    }
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"line ready", "notice A line of the agent's output over 2 MiB was cut",
                                             "line after huge"}));
  EXPECT_EQ(events(1).back(), exit_event(0, false));
  expect_stopped(cwd);
}

TEST_F(CodexRuns, QuestionsAreShownPerRequestAndAnsweredTogetherWithTheRequestsOwnId) {
  const fs::path cwd = folder("question", "question");
  // Started without waiting for the end, since the questions can be answered only while the turn
  // is running.
  const int id = start(codex_turn("q", cwd), 1);
  // A question's id is built from the request's id as JSON and the question's position. Request 7
  // with two questions gives q:7:0 and q:7:1, and the string id "r2" keeps its quotes, so it
  // cannot be confused with a number. This line comes after those of request 7, so they can be
  // looked up at once.
  wait_for_line(1, R"({"id":"q:\"r2\":0","options":[],"prompt":"Still there?","type":"question"})");
  const std::vector<std::string> shown = texts(1, "line");
  EXPECT_NE(std::find(shown.begin(), shown.end(),
                      R"({"id":"q:7:0","options":["red","blue"],"prompt":"Which colour?","type":"question"})"),
            shown.end());
  EXPECT_NE(std::find(shown.begin(), shown.end(), R"({"id":"q:7:1","options":[],"prompt":"Which size?","type":"question"})"),
            shown.end());

  // The first answer is accepted but held back, because Codex expects one reply for the whole
  // request. The answer need not be one of the options offered: "green" is neither red nor blue.
  EXPECT_EQ(call("chat_answer", {{"runId", "q"}, {"requestId", "q:7:0"}, {"answer", "green"}})["ok"], true);
  // An answered question and an unknown one give different errors, and the repeated answer does
  // not replace the first: the reply below still says green.
  EXPECT_EQ(call("chat_answer", {{"runId", "q"}, {"requestId", "q:7:0"}, {"answer", "again"}})["error"],
            "That question was already answered");
  EXPECT_EQ(call("chat_answer", {{"runId", "q"}, {"requestId", "q:9:0"}, {"answer", "x"}})["error"],
            "That question is no longer waiting");
  // This is the last open question of request 7, so the reply goes out now with both answers.
  EXPECT_EQ(call("chat_answer", {{"runId", "q"}, {"requestId", "q:7:1"}, {"answer", "large"}})["ok"], true);

  // Codex read one reply carrying both answers, under its numeric id; then
  // it withdrew its other request.
  wait_for_line(1, R"({"item":{"id":"m2","text":"colour=green size=large","type":"agent_message"},"type":"item.completed"})");
  EXPECT_EQ(call("chat_answer", {{"runId", "q"}, {"requestId", "q:\"r2\":0"}, {"answer", "yes"}})["error"],
            "That question is no longer waiting");
  EXPECT_EQ(answer(id)["ok"], true);
  // Read again, since the earlier list is a copy from before the answers.
  const std::vector<std::string> lines = texts(1, "line");
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"id":"q:\"r2\":0","type":"question.expired"})"), lines.end());
  // The question left unanswered at the end of the turn expires with it.
  ASSERT_GE(lines.size(), 2u);
  // The expiry comes after turn.completed, so the completed line is last but one and not last.
  EXPECT_EQ(lines[lines.size() - 2], R"({"type":"turn.completed"})");
  EXPECT_EQ(lines.back(), R"({"id":"q:8:0","type":"question.expired"})");
  EXPECT_EQ(events(1).back(), exit_event(0, false));

  int replies = 0;
  // Counts what was written under the numeric id 7. Our own string ids and lines without an id do
  // not compare equal to 7.
  for (const std::string& line : received(cwd)) replies += json::parse(line).value("id", json()) == 7 ? 1 : 0;
  EXPECT_EQ(replies, 1);
  // Answers are keyed by Codex's own question ids, and each one is a list even when it holds a
  // single text.
  EXPECT_TRUE(received_line(cwd, R"({"id":7,"result":{"answers":{"colour":{"answers":["green"]},"size":{"answers":["large"]}}}})"));
  // Once the run is over its questions are not waiting any more.
  EXPECT_EQ(call("chat_answer", {{"runId", "q"}, {"requestId", "q:8:0"}, {"answer", "late"}})["error"],
            "That question is no longer waiting");
  expect_stopped(cwd);
}

TEST_F(CodexRuns, ApprovalsGoThroughTheQueueAndARememberedToolIsAcceptedWithoutAsking) {
  const fs::path cwd = folder("approval", "approval");
  // The chatId matters here: it is the chat for which the shell's approval is remembered below.
  const int id = start(codex_turn("a", cwd, {{"chatId", "chat-1"}}), 1);

  // Chosen by tool name, as the queue reports Codex's command requests under Shell and its file
  // changes under Edit.
  json shell = pending_approval([](const json& request) { return request["toolName"] == "Shell"; });
  ASSERT_TRUE(shell.is_object());
  EXPECT_EQ(shell["source"], "codex");
  EXPECT_EQ(shell["chatId"], "chat-1");
  EXPECT_EQ(shell["runId"], "a");
  // The reason serves as the title too, and the item, thread and turn ids stay in the input.
  EXPECT_EQ(shell["input"], json({{"command", "rm -rf build"},
                                   {"itemId", "cmd-1"},
                                   {"reason", "Clean the build"},
                                   {"threadId", "thread-1"},
                                   {"title", "Clean the build"},
                                   {"turnId", "turn-1"}}));
  // With remember set, the later shell request in this chat is accepted without a new approval.
  // The test would wait for the end of the run in vain if it were asked again.
  EXPECT_EQ(call("approvals_decide", {{"requestId", shell["id"]}, {"decision", "allow"}, {"remember", true}})["ok"], true);

  json edit = pending_approval([](const json& request) { return request["toolName"] == "Edit"; });
  ASSERT_TRUE(edit.is_object());
  // The paths of the changes are joined into one field. The middle change has no path and is left
  // out of it, but it stays in the list of changes as it came.
  EXPECT_EQ(edit["input"]["file_path"], "a.txt, b.txt");
  EXPECT_EQ(edit["input"]["changes"], json::parse(R"([{"path":"a.txt","kind":"add"},{"kind":"x"},{"path":"b.txt"}])"));
  EXPECT_EQ(edit["input"]["title"], "Apply the proposed file changes");
  EXPECT_EQ(call("approvals_decide", {{"requestId", edit["id"]}, {"decision", "deny"}})["ok"], true);

  // The third asks for the shell again: remembered for the chat.
  EXPECT_EQ(answer(id)["ok"], true);
  // Codex speaks of accept and decline where the window says allow and deny. The message repeats
  // the three decisions in the order the fake received them.
  const std::vector<std::string> lines = texts(1, "line");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"item":{"id":"m3","text":"decisions=accept,decline,accept","type":"agent_message"},"type":"item.completed"})"),
            lines.end());
  // Each reply goes back under the id of its request with the type unchanged: 11 and 13 as
  // numbers, "e-12" as a string.
  EXPECT_TRUE(received_line(cwd, R"({"id":11,"result":{"decision":"accept"}})"));
  EXPECT_TRUE(received_line(cwd, R"({"id":"e-12","result":{"decision":"decline"}})"));
  EXPECT_TRUE(received_line(cwd, R"({"id":13,"result":{"decision":"accept"}})"));
  // Nothing is left behind, which also shows that the remembered request did not stay in the
  // queue.
  EXPECT_EQ(call("approvals_pending", json::object())["result"], json::array());
  EXPECT_EQ(events(1).back(), exit_event(0, false));
  expect_stopped(cwd);
}

TEST_F(CodexRuns, ACancelInterruptsTheTurnAndDeniesItsWaitingApprovals) {
  const fs::path cwd = folder("pending", "pending-approval");
  const int id = start(codex_turn("p", cwd), 1);
  // The cancel has to find an approval still open, so the test waits for one that belongs to this
  // run.
  ASSERT_TRUE(pending_approval([](const json& request) { return request["runId"] == "p"; }).is_object());
  EXPECT_EQ(call("chat_cancel", {{"runId", "p"}})["ok"], true);
  EXPECT_EQ(answer(id)["ok"], true);
  const std::vector<std::string> lines = texts(1, "line");
  // The waiting request is declined, not dropped, so the app server hears a decision and can
  // finish the turn.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"item":{"id":"m5","text":"decision=decline","type":"agent_message"},"type":"item.completed"})"),
            lines.end());
  EXPECT_EQ(lines.back(), R"({"type":"turn.completed"})");
  // Interrupted is a completed turn; the run was cancelled all the same.
  EXPECT_EQ(events(1).back(), exit_event(0, true));
  // The interrupt names both the thread and the turn, and has an id of its own.
  EXPECT_TRUE(received_line(
      cwd, R"({"id":"corvandel-interrupt","method":"turn/interrupt","params":{"threadId":"thread-1","turnId":"turn-1"}})"));
  EXPECT_EQ(call("approvals_pending", json::object())["result"], json::array());
  expect_stopped(cwd);

  // An error answer to the interrupt changes nothing.
  const fs::path quiet = folder("interrupt", "interrupt");
  // A second run in the same harness, on channel 2, so its events do not mix with those of the
  // first.
  const int second = start(codex_turn("i", quiet), 2);
  // Waits until the turn is under way, so that the cancel has a turn to interrupt.
  wait_for_line(2, R"({"item":{"id":"m6","text":"ready","type":"agent_message"},"type":"item.completed"})");
  EXPECT_EQ(call("chat_cancel", {{"runId", "i"}})["ok"], true);
  EXPECT_EQ(answer(second)["ok"], true);
  EXPECT_EQ(texts(2, "line").back(), R"({"type":"turn.completed"})");
  EXPECT_EQ(events(2).back(), exit_event(0, true));
  expect_stopped(quiet);
}

// An app server that ignores the interrupt and SIGTERM is stopped by the
// delayed kill; one whose window closes is stopped at once.
TEST_F(CodexRuns, AnAppServerThatIgnoresTheInterruptIsStoppedAndReportedCancelled) {
  // This scenario gives the polite ways of stopping no effect, so the run can end only through the
  // kill.
  const fs::path cwd = folder("stubborn", "stubborn");
  const int id = start(codex_turn("st", cwd), 1);
  wait_for_line(1, R"({"item":{"id":"m7","text":"ready","type":"agent_message"},"type":"item.completed"})");
  EXPECT_EQ(call("chat_cancel", {{"runId", "st"}})["ok"], true);
  EXPECT_EQ(answer(id)["ok"], true);
  // The app server died in the middle of its turn, so the turn counts as failed with code 1. The
  // cancelled flag is set separately and tells that the end was asked for.
  EXPECT_EQ(texts(1, "line").back(),
            R"({"error":{"message":"Codex disconnected before the turn completed"},"type":"turn.failed"})");
  EXPECT_EQ(events(1).back(), exit_event(1, true));
  expect_stopped(cwd);

  // The same scenario in a folder of its own, so that expect_stopped reads the pid of this run and
  // not of the one before.
  const fs::path closing = folder("closing", "stubborn");
  const int second = start(codex_turn("cl", closing), 2);
  wait_for_line(2, R"({"item":{"id":"m7","text":"ready","type":"agent_message"},"type":"item.completed"})");
  // The harness still answers after the window is closed, so the end of the run can be followed as
  // usual.
  EXPECT_EQ(call("close_window_confirmed", json::object())["ok"], true);
  EXPECT_EQ(answer(second)["ok"], true);
  EXPECT_EQ(events(2).back(), exit_event(1, true));
  expect_stopped(closing);
}

TEST_F(CodexRuns, QuittingStopsACodexRun) {
  const fs::path cwd = folder("quit", "stubborn");
  start(codex_turn("qt", cwd), 1);
  // The app server has to be in its turn before the quit is sent, or the test would not show that
  // a busy one is stopped.
  wait_for_line(1, R"({"item":{"id":"m7","text":"ready","type":"agent_message"},"type":"item.completed"})");
  // Sent without waiting for an answer, because what counts is that the process ends, and ends
  // with code 0.
  harness_->send("quit_app");
  EXPECT_EQ(harness_->exit(), 0);
  expect_stopped(cwd);
}

// An app server that stopped reading with its input full: the interrupt
// of a closing window or of quitting never waits for it. The run registry's
// lock is held meanwhile, on the main thread, which answers the close.
TEST_F(CodexRuns, AnInterruptNeverWaitsForAnAppServerThatStoppedReading) {
  const fs::path closing = folder("deaf-close", "deaf");
  const int id = start(codex_turn("dc", closing), 1);
  // The fake leaves this file once its input is full. Closing the window earlier could still find
  // room for the interrupt, and the test would miss the blocked write.
  corvandel::testing::wait_until([&] { return fs::exists(record(closing) / "full"); });
  EXPECT_EQ(call("close_window_confirmed", json::object())["ok"], true);
  EXPECT_EQ(answer(id)["ok"], true);
  // Only the flag is checked, as what matters here is that the close and the run's end both came
  // through.
  EXPECT_EQ(events(1).back()["cancelled"], true);
  expect_stopped(closing);
}

TEST_F(CodexRuns, QuittingNeverWaitsForAnAppServerThatStoppedReading) {
  const fs::path quitting = folder("deaf-quit", "deaf");
  start(codex_turn("dq", quitting), 1);
  // As with the closing window, the quit must come when a write to the app server could no longer
  // finish.
  corvandel::testing::wait_until([&] { return fs::exists(record(quitting) / "full"); });
  harness_->send("quit_app");
  EXPECT_EQ(harness_->exit(), 0);
  // The desktop must not leave the app server behind, although it could not be told to stop.
  expect_stopped(quitting);
}

class CodexMissing : public ChatRuns {
 protected:
  // With nullopt the variable is removed, not set to an empty text, and PATH leaves out the folder
  // of the fakes. That closes both ways by which the other tests could reach the fake.
  CodexMissing() : ChatRuns({{"PATH", "/usr/bin:/bin"}, {"CORVANDEL_CODEX_BIN", std::nullopt}}) {}
};

TEST_F(CodexMissing, ACodexTurnWithoutCodexIsRefusedAndStartsNothing) {
  const fs::path cwd = folder("missing", "stream");
  // The refusal comes as the command's own error, unlike a turn that fails later, where the
  // command succeeds and the events tell of it.
  EXPECT_EQ(run(turn("x", "codex", cwd, {{"model", "m"}}), 1)["error"], "Codex is not installed");
  // No started event and no exit event either: a refused run does not open its channel.
  EXPECT_TRUE(events(1).empty());
  // The fake makes its record when it runs, so a missing record shows that it was not started.
  EXPECT_FALSE(fs::exists(record(cwd)));
}

}  // namespace
