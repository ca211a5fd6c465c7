// ACP chat runs and the agent list through the command harness. The agent
// is the fake of tests/fixtures/chat/acp_agent.py run as `kimi acp` from
// PATH, in a folder of its own whose file "scenario" says what it plays and
// where it records what it was given; approvals go through the harness's
// real approvals queue. Real process groups throughout.
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/process.h"
#include "tests/e2e/chat_runs_fixture.h"
#include "tests/support/approval_changes.h"
#include "tests/support/command_harness.h"
#include "tests/support/private_keyring.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvandel::testing::wait_until_dead;
using corvandel::testing::chat_e2e::alive;
using corvandel::testing::chat_e2e::kFakes;
using nlohmann::json;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<json> read_lines(const fs::path& file) {
  std::vector<json> lines;
  std::istringstream text(read_text(file));
  for (std::string line; std::getline(text, line);) lines.push_back(json::parse(line));
  return lines;
}

// One harness and what it has said so far, by channel and by answer id.
class Desktop {
 public:
  Desktop(const fs::path& dir, const fs::path& home, const std::string& path,
          std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    env.insert(env.begin(), {{"PATH", path}, {"SHELL", "/bin/sh"}});
    harness_.emplace(CORVANDEL_HARNESS_BINARY, dir, corvandel::testing::HarnessOptions{.home = home, .env = std::move(env)});
  }

  int start(const json& chat_turn, int channel) {
    return harness_->send("chat_run", {{"turn", chat_turn}, {"onEvent", {{"__channel", channel}}}});
  }
  json answer(int id) {
    while (!answers_.contains(id)) {
      if (!absorb_next()) return json{{"ok", false}, {"error", "harness ended"}};
    }
    return answers_[id];
  }
  json call(const std::string& cmd, const json& args) { return answer(harness_->send(cmd, args)); }
  json run(const json& chat_turn, int channel) { return answer(start(chat_turn, channel)); }

  const std::vector<json>& events(int channel) { return events_[channel]; }
  std::vector<std::string> texts(int channel, const std::string& kind) {
    std::vector<std::string> found;
    for (const json& event : events_[channel]) {
      if (event["kind"] == kind) found.push_back(event["line"]);
    }
    return found;
  }
  // Reads on until an event of the channel satisfies `done`.
  void wait_for(int channel, const std::function<bool(const json&)>& done) {
    std::size_t seen = 0;
    while (true) {
      const std::vector<json>& got = events_[channel];
      for (; seen < got.size(); ++seen) {
        if (done(got[seen])) return;
      }
      ASSERT_TRUE(absorb_next()) << "harness ended first";
    }
  }
  void wait_for_text(int channel, const std::string& kind, const std::string& part) {
    wait_for(channel, [&](const json& event) {
      return event["kind"] == kind && event["line"].get<std::string>().find(part) != std::string::npos;
    });
  }
  // The next list of waiting approvals the window is shown with `count`
  // requests in it; the lists before it are used up.
  json approvals(std::size_t count) {
    while (true) {
      for (; lists_seen_ < approval_lists_.size(); ++lists_seen_) {
        if (approval_lists_[lists_seen_].size() == count) return approval_lists_[lists_seen_++];
      }
      if (!absorb_next()) return nullptr;
    }
  }
  int exit() { return harness_->exit(); }
  // Asks the application to quit, as its menu does.
  void quit() { harness_->send("quit_app"); }
  // The last line the harness wrote, keys in their written order.
  const std::string& last_line() const { return harness_->last_line(); }

 private:
  bool absorb_next() {
    json line = harness_->next_kept_line();
    if (line.is_null()) return false;
    if (line.contains("channel")) {
      events_[line["channel"].get<int>()].push_back(line["message"]);
    } else if (line.contains("event")) {
      if (line["event"] == "corvandel://approvals") {
        shown_ = corvandel::testing::apply_approval_change(std::move(shown_), line["payload"]);
        approval_lists_.push_back(shown_);
      }
    } else if (line.contains("id") && line["id"].is_number()) {
      answers_[line["id"].get<int>()] = line;
    }
    return true;
  }

  std::optional<corvandel::testing::CommandHarness> harness_;
  std::map<int, std::vector<json>> events_;
  std::map<int, json> answers_;
  // The window's list after every change, as it would show it.
  std::vector<json> approval_lists_;
  json shown_ = json::array();
  std::size_t lists_seen_ = 0;
};

class ChatAcp : public ::testing::Test {
 protected:
  ChatAcp() {
    const char* path = std::getenv("PATH");
    path_ = kFakes.string() + ":" + (path ? path : "/usr/bin:/bin");
    desktop_.emplace(dir_.path(), home(), path_);
  }
  ~ChatAcp() override {
    if (desktop_) {
      EXPECT_EQ(desktop_->exit(), 0);
    }
    for (pid_t pid : agents_) {
      wait_until_dead(pid);
      EXPECT_FALSE(alive(pid));
    }
  }

  fs::path home() const { return dir_ / "h"; }

  // A run's own folder, with the fake's scenario.
  fs::path folder(const std::string& name, const std::string& scenario) {
    fs::path made = dir_ / "runs" / name;
    fs::create_directories(made);
    std::ofstream(made / "scenario") << scenario;
    return made;
  }
  // The agent's process id, checked for at the end of the test.
  pid_t agent_pid(const fs::path& run_folder) {
    pid_t pid = std::stoi(read_text(run_folder / "record" / "pid"));
    agents_.push_back(pid);
    return pid;
  }
  static std::vector<json> received(const fs::path& run_folder) {
    return read_lines(run_folder / "record" / "received.jsonl");
  }
  static json turn(const std::string& run_id, const fs::path& cwd, json extra = {}) {
    json made = {{"runId", run_id}, {"agent", "acp:kimi"}, {"cwd", cwd.string()}, {"prompt", "hi"}};
    if (extra.is_object()) made.update(extra);
    return made;
  }
  static json exit_event(json code, bool cancelled) {
    return json{{"kind", "exit"}, {"code", std::move(code)}, {"cancelled", cancelled}, {"limit", nullptr}};
  }
  // The option the agent got for its permission request of that id.
  static json chosen(const fs::path& run_folder, int request_id) {
    for (const json& message : received(run_folder)) {
      if (message.value("id", json()) == request_id && message.contains("result")) return message["result"]["outcome"];
    }
    return nullptr;
  }

  corvandel::testing::TempDir dir_;
  std::string path_;
  std::optional<Desktop> desktop_;
  std::vector<pid_t> agents_;
};

TEST_F(ChatAcp, ATurnStreamsTheProtocolAsLinesAndEndsWithExitZero) {
  const fs::path cwd = folder("ok", "ok");
  json answered = desktop_->run(turn("ok", cwd), 1);
  ASSERT_EQ(answered["ok"], true) << answered.dump();
  const pid_t pid = agent_pid(cwd);

  EXPECT_EQ(read_text(cwd / "record" / "argv.json"), R"(["acp"])");
  const std::vector<json>& got = desktop_->events(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), json({{"kind", "started"}, {"pid", pid}, {"model", nullptr}}));
  EXPECT_EQ(desktop_->texts(1, "line"),
            (std::vector<std::string>{
                R"({"acp":"session","sessionId":"s1"})",
                R"({"acp":"update","update":{"content":{"text":"Hel","type":"text"},"sessionUpdate":"agent_message_chunk"}})",
                R"({"acp":"update","update":{"content":{"text":"lo","type":"text"},"sessionUpdate":"agent_message_chunk"}})",
                R"({"acp":"done","stopReason":"end_turn"})",
            }));
  // Text that is no protocol message is shown as error output; blank lines
  // are skipped.
  std::vector<std::string> errors = desktop_->texts(1, "stderr");
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"42", "plain text from the agent", "thinking"}));
  // The agent answered the prompt: 0, although it was then stopped.
  EXPECT_EQ(got.back(), exit_event(0, false));

  const std::vector<json> messages = received(cwd);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["method"], "initialize");
  EXPECT_EQ(messages[1]["method"], "session/new");
  EXPECT_EQ(messages[1]["params"], json({{"cwd", cwd.string()}, {"mcpServers", json::array()}}));
  EXPECT_EQ(messages[2]["method"], "session/prompt");
  EXPECT_EQ(messages[2]["params"]["sessionId"], "s1");
  EXPECT_EQ(messages[2]["params"]["prompt"], json::parse(R"([{"type":"text","text":"hi"}])"));
}

// The registry keeps "${GITHUB_TOKEN}"; the value the window put in the
// secret store travels to the agent's environment and over its pipe, into
// no file.
TEST_F(ChatAcp, SessionsGetTheAcpServersWithTheStoredSecretsAndTheAgentTheVariables) {
  corvandel::testing::PrivateKeyring keyring(dir_ / "keyring");
  ASSERT_TRUE(keyring.running()) << keyring.failure();
  corvandel::testing::write_file(
      home() / "mcp.json",
      R"({"version":1,"servers":[)"
      R"({"name":"github","transport":"stdio","command":"npx","args":["-y","gh"],)"
      R"("env":{"GITHUB_TOKEN":"${GITHUB_TOKEN}","MODE":"plain"},"targets":["acp","claude"]},)"
      R"({"name":"docs","transport":"stdio","command":"docs","targets":["claude"]}]})");
  // A harness on the keyring's bus, which it must leave before the keyring
  // ends.
  EXPECT_EQ(desktop_->exit(), 0);
  desktop_.emplace(dir_.path(), home(), path_,
                   std::vector<std::pair<std::string, std::optional<std::string>>>{
                       {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()}});
  const json stored = desktop_->call("mcp_secret_set", {{"name", "GITHUB_TOKEN"}, {"value", "ghp_stored_secret"}});
  EXPECT_EQ(stored["ok"], true) << stored.dump();
  EXPECT_EQ(stored["result"], nullptr) << stored.dump();

  const fs::path cwd = folder("secrets", "ok");
  json answered = desktop_->run(turn("secrets", cwd), 1);
  ASSERT_EQ(answered["ok"], true) << answered.dump();
  agent_pid(cwd);
  desktop_->wait_for(1, [](const json& event) { return event["kind"] == "exit"; });
  EXPECT_EQ(desktop_->exit(), 0);
  desktop_.reset();

  const std::vector<json> messages = received(cwd);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[1]["params"]["mcpServers"],
            json::parse(R"([{"name":"github","command":"npx","args":["-y","gh"],"env":[)"
                        R"({"name":"GITHUB_TOKEN","value":"ghp_stored_secret"},{"name":"MODE","value":"plain"}]}])"));
  EXPECT_EQ(json::parse(read_text(cwd / "record" / "env.json"))["GITHUB_TOKEN"], json("ghp_stored_secret"));
  // The fake agent's own record holds it; nothing of the program's does.
  EXPECT_EQ(corvandel::testing::files_holding(dir_.path(), "ghp_stored_secret", {cwd / "record", dir_ / "keyring"}),
            std::vector<fs::path>{});
}

// Outside mode "ask" the driver answers by itself, and nothing is asked.
TEST_F(ChatAcp, PermissionsOutsideAskModeFollowTheModeWithoutAsking) {
  struct Case {
    json mode;
    std::string option;
  };
  const std::vector<Case> cases = {{nullptr, "yes"}, {"auto", "yes"}, {"full", "yes"}, {"plan", "no"}};
  int channel = 0;
  for (const Case& c : cases) {
    const fs::path cwd = folder("mode-" + std::to_string(++channel), "permission");
    ASSERT_EQ(desktop_->run(turn("m" + std::to_string(channel), cwd, {{"mode", c.mode}}), channel)["ok"], true);
    agent_pid(cwd);
    EXPECT_EQ(chosen(cwd, 100), json({{"outcome", "selected"}, {"optionId", c.option}})) << c.mode;
    for (const std::string& line : desktop_->texts(channel, "line")) {
      EXPECT_EQ(line.find("Waiting for your approval"), std::string::npos) << line;
    }
    EXPECT_EQ(desktop_->events(channel).back(), exit_event(0, false));
  }
}

TEST_F(ChatAcp, AskModePutsEachRequestToTheApprovalsQueueAndARememberedToolPasses) {
  const fs::path first = folder("ask-1", "permission");
  const int id = desktop_->start(turn("a1", first, {{"mode", "ask"}, {"chatId", "chat-1"}}), 1);
  json waiting = desktop_->approvals(1);
  ASSERT_TRUE(waiting.is_array()) << "no approval was asked";
  const json request = waiting[0];
  EXPECT_EQ(request["source"], "acp:kimi");
  EXPECT_EQ(request["chatId"], "chat-1");
  EXPECT_EQ(request["runId"], "a1");
  EXPECT_EQ(request["toolName"], "edit");
  EXPECT_EQ(request["input"]["title"], "Edit notes.txt");
  // The secret in the tool call never reaches the queue.
  EXPECT_EQ(request["input"].dump().find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos)
      << request["input"].dump();
  EXPECT_EQ(desktop_->call("approvals_decide", {{"requestId", request["id"]}, {"decision", "allow"}, {"remember", true}})["ok"],
            true);
  EXPECT_EQ(desktop_->answer(id)["ok"], true);
  agent_pid(first);
  EXPECT_EQ(chosen(first, 100), json({{"outcome", "selected"}, {"optionId", "yes"}}));
  const std::vector<std::string> lines = desktop_->texts(1, "line");
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"acp":"note","text":"Waiting for your approval"})"), lines.end());
  EXPECT_EQ(desktop_->events(1).back(), exit_event(0, false));

  // The same chat's next turn is allowed without asking; the note still shows.
  const fs::path second = folder("ask-2", "permission");
  ASSERT_EQ(desktop_->run(turn("a2", second, {{"mode", "ask"}, {"chatId", "chat-1"}}), 2)["ok"], true);
  agent_pid(second);
  EXPECT_EQ(chosen(second, 100), json({{"outcome", "selected"}, {"optionId", "yes"}}));
  EXPECT_EQ(desktop_->texts(2, "line").at(1), R"({"acp":"note","text":"Waiting for your approval"})");

  // Another chat is asked again; a denial picks the reject option.
  const fs::path third = folder("ask-3", "permission");
  const int denied = desktop_->start(turn("a3", third, {{"mode", "ask"}, {"chatId", "chat-2"}}), 3);
  waiting = desktop_->approvals(1);
  ASSERT_TRUE(waiting.is_array());
  json pending = desktop_->call("approvals_pending", json::object())["result"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["runId"], "a3");
  EXPECT_EQ(desktop_->call("approvals_decide", {{"requestId", pending[0]["id"]}, {"decision", "deny"}})["ok"], true);
  EXPECT_EQ(desktop_->answer(denied)["ok"], true);
  agent_pid(third);
  EXPECT_EQ(chosen(third, 100), json({{"outcome", "selected"}, {"optionId", "no"}}));
}

// A second desktop on the same home runs without the control plane: its
// ACP permission requests are refused at once.
TEST_F(ChatAcp, WithoutTheControlPlaneAskModeIsRefusedAtOnce) {
  // The first desktop serves the control socket before the second starts.
  ASSERT_EQ(desktop_->call("approvals_pending", json::object())["ok"], true);
  fs::create_directories(dir_ / "second");
  Desktop second(dir_ / "second", home(), path_);
  EXPECT_EQ(second.call("approvals_pending", json::object())["error"],
            "state `ControlState` not registered for command `approvals_pending`");
  const fs::path cwd = folder("no-plane", "permission");
  ASSERT_EQ(second.run(turn("np", cwd, {{"mode", "ask"}}), 1)["ok"], true);
  agent_pid(cwd);
  EXPECT_EQ(chosen(cwd, 100), json({{"outcome", "selected"}, {"optionId", "no"}}));
  EXPECT_EQ(second.events(1).back(), exit_event(0, false));
  EXPECT_EQ(second.exit(), 0);
}

// Copilot in mode "ask" runs over ACP with its own arguments; it keeps a
// chat to its exact session, so one it cannot reopen ends the turn with an
// error and the prompt is never sent.
TEST_F(ChatAcp, CopilotInAskModeRunsOverAcpAndRefusesToReplaceItsOldSession) {
  fs::create_directories(dir_ / "copilot-bin");
  fs::create_symlink(kFakes / "acp_agent.py", dir_ / "copilot-bin" / "copilot");
  fs::create_directories(dir_ / "third");
  Desktop copilot(dir_ / "third", dir_ / "h3", path_,
                  {{"CORVANDEL_COPILOT_BIN", (dir_ / "copilot-bin" / "copilot").string()}});
  const fs::path cwd = folder("copilot", "ok");
  json chat_turn = turn("cp", cwd, {{"agent", "copilot"}, {"mode", "ask"}, {"model", "m1"}, {"resume", "old-1"},
                                    {"recap", "Earlier we named it Ada."}});
  ASSERT_EQ(copilot.run(chat_turn, 1)["ok"], true);
  agent_pid(cwd);
  EXPECT_EQ(read_text(cwd / "record" / "argv.json"), R"(["--acp", "--model", "m1"])");
  const std::vector<std::string> lines = copilot.texts(1, "line");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            R"({"acp":"error","message":"This agent cannot reopen the exact session. Start a new chat or update its CLI."})");
  for (const json& message : received(cwd)) EXPECT_NE(message.value("method", ""), "session/prompt");
  EXPECT_EQ(copilot.events(1).back(), exit_event(1, false));
  EXPECT_EQ(copilot.exit(), 0);
}

TEST_F(ChatAcp, ACancelAsksTheSessionToStopAndBeforeASessionStopsTheAgentAtOnce) {
  // With a session: "session/cancel", the agent answers, the turn completed.
  const fs::path polite = folder("cancel", "cancel");
  const int first = desktop_->start(turn("c1", polite), 1);
  desktop_->wait_for_text(1, "line", "working");
  EXPECT_EQ(desktop_->call("chat_cancel", {{"runId", "c1"}})["ok"], true);
  EXPECT_EQ(desktop_->answer(first)["ok"], true);
  agent_pid(polite);
  EXPECT_EQ(received(polite).back(), json::parse(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})"));
  EXPECT_EQ(desktop_->texts(1, "line").back(), R"({"acp":"done","stopReason":"cancelled"})");
  EXPECT_EQ(desktop_->events(1).back(), exit_event(0, true));

  // Before the agent named a session there is nothing to ask: stopped now.
  const fs::path silent = folder("silent", "silent");
  const int second = desktop_->start(turn("c2", silent), 2);
  desktop_->wait_for_text(2, "stderr", "ready");
  EXPECT_EQ(desktop_->call("chat_cancel", {{"runId", "c2"}})["ok"], true);
  EXPECT_EQ(desktop_->answer(second)["ok"], true);
  agent_pid(silent);
  EXPECT_EQ(desktop_->texts(2, "line"),
            (std::vector<std::string>{R"({"acp":"error","message":"The agent exited before finishing the turn"})"}));
  EXPECT_EQ(desktop_->events(2).back(), exit_event(1, true));
}

TEST_F(ChatAcp, AnAgentThatIgnoresTheCancelIsStoppedAfterItsGrace) {
  const fs::path cwd = folder("deaf", "ignore-cancel");
  const int id = desktop_->start(turn("deaf", cwd), 1);
  desktop_->wait_for_text(1, "line", "working");
  EXPECT_EQ(desktop_->call("chat_cancel", {{"runId", "deaf"}})["ok"], true);
  EXPECT_EQ(desktop_->answer(id)["ok"], true);
  agent_pid(cwd);
  EXPECT_EQ(received(cwd).back()["method"], "session/cancel");
  EXPECT_EQ(desktop_->texts(1, "line").back(),
            R"({"acp":"error","message":"The agent exited before finishing the turn"})");
  EXPECT_EQ(desktop_->events(1).back(), exit_event(1, true));
}

TEST_F(ChatAcp, CancellingDuringAnApprovalDeniesItBeforeTheSessionIsCancelled) {
  const fs::path cwd = folder("pending", "permission-cancel");
  const int id = desktop_->start(turn("pc", cwd, {{"mode", "ask"}, {"chatId", "chat-9"}}), 1);
  ASSERT_TRUE(desktop_->approvals(1).is_array());
  EXPECT_EQ(desktop_->call("chat_cancel", {{"runId", "pc"}})["ok"], true);
  EXPECT_EQ(desktop_->answer(id)["ok"], true);
  agent_pid(cwd);
  const std::vector<json> messages = received(cwd);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2]["result"]["outcome"], json({{"outcome", "selected"}, {"optionId", "no"}}));
  EXPECT_EQ(messages.back()["method"], "session/cancel");
  EXPECT_EQ(desktop_->call("approvals_pending", json::object())["result"], json::array());
  EXPECT_EQ(desktop_->events(1).back(), exit_event(0, true));
}

TEST_F(ChatAcp, QuittingWhileAnApprovalWaitsStopsTheRunAndItsAgent) {
  const fs::path cwd = folder("quit", "permission");
  desktop_->start(turn("q", cwd, {{"mode", "ask"}}), 1);
  ASSERT_TRUE(desktop_->approvals(1).is_array());
  agent_pid(cwd);
  // The waiting approval is denied and the agent stopped: the harness
  // ends, and the fixture finds the agent gone.
  desktop_->quit();
  EXPECT_EQ(desktop_->exit(), 0);
  desktop_.reset();
}

// Agents that break the protocol still reach "exit" and leave nothing.
TEST_F(ChatAcp, MisbehavingAgentsEndTheTurnWithAnErrorLineAndExitOne) {
  struct Case {
    std::string scenario;
    std::string error;
    std::vector<std::string> stderr_lines;
  };
  const std::vector<Case> cases = {
      {"early", "The agent exited before finishing the turn", {}},
      {"bad-utf8", "ACP output is not UTF-8", {"warn \xEF\xBF\xBD( tail"}},
  };
  int channel = 0;
  for (const Case& c : cases) {
    const fs::path cwd = folder(c.scenario, c.scenario);
    ASSERT_EQ(desktop_->run(turn("bad-" + c.scenario, cwd), ++channel)["ok"], true) << c.scenario;
    agent_pid(cwd);
    const json error = {{"acp", "error"}, {"message", c.error}};
    EXPECT_EQ(desktop_->texts(channel, "line").back(), error.dump()) << c.scenario;
    EXPECT_EQ(desktop_->texts(channel, "stderr"), c.stderr_lines) << c.scenario;
    EXPECT_EQ(desktop_->events(channel).back(), exit_event(1, false)) << c.scenario;
  }
}

// A message of 64 MiB is told as cut; the turn reads on to its end, and no
// event the window gets comes near the message's size.
TEST_F(ChatAcp, AMessageOverTheLineLimitIsToldAndTheTurnGoesOn) {
  const fs::path cwd = folder("huge", "huge");
  ASSERT_EQ(desktop_->run(turn("huge", cwd), 1)["ok"], true);
  agent_pid(cwd);
  std::vector<std::string> shown;
  for (const json& event : desktop_->events(1)) {
    EXPECT_LT(event.dump().size(), 4096u) << event["kind"];
    if (event["kind"] == "notice") shown.push_back(event["text"]);
    if (event["kind"] == "line") shown.push_back(event["line"]);
  }
  EXPECT_EQ(shown,
            (std::vector<std::string>{
                R"({"acp":"session","sessionId":"s1"})",
                R"({"acp":"update","update":{"content":{"text":"before","type":"text"},"sessionUpdate":"agent_message_chunk"}})",
                "A line of the agent's output over 2 MiB was cut",
                R"({"acp":"update","update":{"content":{"text":"after","type":"text"},"sessionUpdate":"agent_message_chunk"}})",
                R"({"acp":"done","stopReason":"end_turn"})",
            }));
  EXPECT_EQ(desktop_->events(1).back(), exit_event(0, false));
}

TEST_F(ChatAcp, TurnsThatCannotStartAreRefusedWithoutEvents) {
  // The catalogue's program must be on PATH.
  const fs::path cwd = folder("refused", "ok");
  EXPECT_EQ(desktop_->run(turn("r1", cwd, {{"agent", "acp:goose"}}), 1)["error"],
            "goose is not installed. Install: brew install block-goose-cli");
  EXPECT_EQ(desktop_->run(turn("r2", cwd, {{"agent", "acp:Kimi"}}), 2)["error"], "acp:Kimi does not support chat yet");
  EXPECT_TRUE(desktop_->events(1).empty());
  EXPECT_TRUE(desktop_->events(2).empty());
  EXPECT_FALSE(fs::exists(cwd / "record"));
}

}  // namespace

namespace {

// The agent list against a PATH of the test's own: only the programs each
// test puts there are found.
class ChatAgents : public ::testing::Test {
 protected:
  ChatAgents() { fs::create_directories(bin()); }
  ~ChatAgents() override {
    if (desktop_) {
      EXPECT_EQ(desktop_->exit(), 0);
    }
  }

  fs::path bin() const { return dir_ / "bin"; }
  void link_fake(const std::string& name, const std::string& target) { fs::create_symlink(kFakes / target, bin() / name); }
  void script(const std::string& name, const std::string& body) {
    std::ofstream(bin() / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin() / name, fs::perms::owner_all);
  }
  Desktop& desktop() {
    if (!desktop_) desktop_.emplace(dir_.path(), dir_ / "h", bin().string());
    return *desktop_;
  }
  // The rows by name, checking the list's order of names.
  std::map<std::string, json> rows(const json& profile = nullptr) {
    json answered = desktop().call("chat_agents", profile.is_null() ? json::object() : json{{"profile", profile}});
    EXPECT_EQ(answered["ok"], true) << answered.dump();
    std::vector<std::string> names;
    std::map<std::string, json> by_name;
    for (const json& row : answered["result"]) {
      names.push_back(row["name"]);
      by_name[row["name"]] = row;
    }
    EXPECT_EQ(names, kNames);
    return by_name;
  }

  static inline const std::vector<std::string> kNames = {
      "claude",     "codex",      "copilot",  "opencode",  "agy",       "kilo",     "freebuff",
      "acp:gemini", "acp:qwen",   "acp:cline", "acp:auggie", "acp:droid", "acp:qoder", "acp:cursor",
      "acp:goose",  "acp:amp",    "acp:kimi", "acp:kiro",  "acp:junie", "acp:devin", "acp:vibe",
      "acp:grok",   "acp:codebuddy", "acp:trae", "acp:vtcode", "acp:stakpak", "acp:hermes"};

  corvandel::testing::TempDir dir_;
  std::optional<Desktop> desktop_;
};

TEST_F(ChatAgents, WithNothingInstalledEveryRowSaysSoAndAcpRowsFollowByPathAlone) {
  // npx alone makes every row it starts installed, fetched or not.
  script("npx", "exit 1");
  link_fake("kimi", "acp_agent.py");
  std::map<std::string, json> got = rows();
  // Each says how to install it, but Freebuff, which cannot chat anyway.
  const std::vector<std::tuple<std::string, std::string, json>> labels = {
      {"claude", "Claude Code", "Install: npm install -g @anthropic-ai/claude-code"},
      {"codex", "Codex", "Install: npm install -g @openai/codex"},
      {"copilot", "GitHub Copilot", "Install: npm install -g @github/copilot"},
      {"opencode", "OpenCode", "Install: npm install -g opencode-ai"},
      {"agy", "Antigravity", "Install: see https://antigravity.google"},
      {"kilo", "Kilo Code", "Install: see https://kilo.ai/cli"},
      {"freebuff", "Freebuff", nullptr}};
  for (const auto& [name, label, install] : labels) {
    const json unsupported = name == "freebuff" ? json("Freebuff has no non-interactive mode yet, so it cannot run chats.")
                                                : json(nullptr);
    EXPECT_EQ(got[name].dump(), json({{"name", name},
                                      {"label", label},
                                      {"installed", false},
                                      {"unsupported", unsupported},
                                      {"acp", false},
                                      {"install", install},
                                      {"version", nullptr},
                                      {"auth", name == "freebuff" ? "unknown" : "missing"}})
                                    .dump())
        << name;
  }
  const std::vector<std::string> found = {"acp:gemini", "acp:qwen",  "acp:cline", "acp:auggie",
                                          "acp:droid",  "acp:qoder", "acp:kimi"};
  for (const std::string& name : kNames) {
    if (!name.starts_with("acp:")) continue;
    const json& row = got[name];
    EXPECT_EQ(row["acp"], true) << name;
    EXPECT_EQ(row["installed"], std::find(found.begin(), found.end(), name) != found.end()) << name;
    EXPECT_TRUE(row["install"].is_string()) << name;
    EXPECT_EQ(row["version"], nullptr) << name;
    EXPECT_EQ(row["auth"], "unknown") << name;
    EXPECT_EQ(row["unsupported"], nullptr) << name;
  }
  // Keys in the order the picker reads them.
  EXPECT_EQ(got["acp:kimi"].dump(), R"({"acp":true,"auth":"unknown","install":"Install the Kimi CLI.","installed":true,"label":"Kimi Code","name":"acp:kimi","unsupported":null,"version":null})");
  ASSERT_EQ(desktop().call("chat_agents", json::object())["ok"], true);
  EXPECT_NE(desktop().last_line().find(
                R"({"name":"acp:kimi","label":"Kimi Code","installed":true,"unsupported":null,"acp":true,"install":"Install the Kimi CLI.","version":null,"auth":"unknown"})"),
            std::string::npos);
}

TEST_F(ChatAgents, InstalledAgentsShowTheirVersionAndAClaudeProfileDescribesItsOwnExecutable) {
  link_fake("opencode", "fake_agent.py");
  link_fake("claude", "fake_agent.py");
  script("kilo", "exit 0");  // says no version
  script("freebuff", "exit 0");
  std::map<std::string, json> got = rows();
  EXPECT_EQ(got["opencode"]["installed"], true);
  EXPECT_EQ(got["opencode"]["version"], "1.2.3");
  EXPECT_EQ(got["kilo"]["installed"], true);
  EXPECT_EQ(got["kilo"]["version"], nullptr);
  EXPECT_EQ(got["freebuff"]["installed"], true);
  EXPECT_EQ(got["freebuff"]["unsupported"], "Freebuff has no non-interactive mode yet, so it cannot run chats.");
  EXPECT_EQ(got["claude"]["installed"], true);
  const json default_version = got["claude"]["version"];
  EXPECT_TRUE(default_version.is_string());

  // The profile's own executable makes the row; the version stays the
  // default installation's.
  const json profile = {{"id", "p1"}, {"name", "Work"}, {"executablePath", (bin() / "claude").string()}};
  std::map<std::string, json> own = rows(profile);
  EXPECT_EQ(own["claude"]["installed"], true);
  EXPECT_EQ(own["claude"]["version"], default_version);
  // A profile whose executable cannot be found: not installed, not signed in.
  fs::remove(bin() / "claude");
  std::map<std::string, json> missing = rows(json{{"id", "p1"}, {"name", "Work"}, {"executablePath", "claude"}});
  EXPECT_EQ(missing["claude"]["installed"], false);
  EXPECT_EQ(missing["claude"]["auth"], "missing");

  EXPECT_TRUE(desktop()
                  .call("chat_agents", {{"profile", {{"id", "p1"}}}})["error"]
                  .get<std::string>()
                  .starts_with("invalid args `profile` for command `chat_agents`"));
}

}  // namespace
