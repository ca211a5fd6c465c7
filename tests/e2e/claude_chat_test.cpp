// Claude Code as desktop chat uses it, with whole processes: the command
// harness (the desktop's setup, commands and control socket without a
// display), the fake `claude` of tests/fixtures/chat on PATH, and the real
// `corvandel` program as the permission broker that the fake starts from
// --mcp-config. The test plays the window: it reads the approvals the
// window is shown and decides them with the window's command.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/chat_runs_fixture.h"
#include "tests/support/approval_changes.h"
#include "tests/support/command_harness.h"
#include "tests/support/line_program.h"
#include "tests/support/loopback_engine.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;
using corvandel::testing::chat_e2e::kFakes;
using corvandel::testing::chat_e2e::read_json;
using corvandel::testing::wait_until_dead;
using corvandel::testing::write_file;
using nlohmann::json;

// The path comes in from the build. It is used three times: as the harness's CORVANDEL_CLI, as the
// program behind Broker, and inside the expected --mcp-config text, which is compared as a string,
// so its spelling counts.
const fs::path kSidecar = CORVANDEL_SIDECAR_BINARY;

// A path that cannot be read gives 0, so a folder that was not made fails a comparison with 0700.
// The mask keeps the setuid, setgid and sticky bits too, so an exact 0700 also means that none of
// those is set.
unsigned target_mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The error for a status that neither confirms nor denies sign-in. The tests also expect it from a
// `claude` that hangs until it is stopped. It is compared in full, so the wording here has to
// follow the program's.
std::string not_confirmed(const std::string& name) {
  return "Claude did not confirm sign-in for the " + name +
         " profile. Complete Claude Code sign-in for this profile's config directory, then test again. Corvandel "
         "never stores provider credentials.";
}

// The harness mixes command answers, channel events and approval changes in one stream of lines.
// Each wait reads that stream in order and files what it passes, so waiting for an answer does not
// lose the events that came before it.
class ClaudeChat : public ::testing::Test {
 protected:
  // The fakes' folder goes in front of the inherited PATH, so a plain `claude` resolves to the
  // fake while the system's tools are still found. CLAUDE_CONFIG_DIR is set on purpose: the
  // profile test without a config folder checks that this value does not reach the child.
  ClaudeChat() {
    const char* path = std::getenv("PATH");
    harness_.emplace(
        CORVANDEL_HARNESS_BINARY, dir_.path(),
        corvandel::testing::HarnessOptions{
            .env = {{"PATH", kFakes.string() + ":" + (path ? path : "/usr/bin:/bin")},
                    {"SHELL", "/bin/sh"},
                    {"CORVANDEL_CLI", kSidecar.string()},
                    {"CORVANDEL_API_PORT", std::to_string(corvandel::testing::free_port())},
                    {"CLAUDE_CONFIG_DIR", (dir_ / "inherited-claude").string()}},
            .stderr_file = dir_ / "harness.err"});
  }

  // Fields in extra replace or join the defaults. The default argument {} makes a JSON null, not
  // an empty object, and update() throws on null, hence the check.
  static json claude_profile(json extra = {}) {
    json made = {{"id", "p1"}, {"name", "Work"}, {"executablePath", "claude"}};
    if (extra.is_object()) made.update(extra);
    return made;
  }
  // Sends and waits for the matching answer. A command that answers only when its run has ended
  // has to use send() and answer() apart, or the test could not act in between.
  json call(const std::string& cmd, const json& args) { return answer(harness_->send(cmd, args)); }
  json answer(int id) {
    // Answers are kept by id, so one that arrived early is found at once and the same id can be
    // asked for twice. If the stream ends first, a made-up failure is returned, so the caller's
    // check fails instead of waiting on.
    while (!answers_.contains(id)) {
      if (!absorb_next()) return json{{"ok", false}, {"error", "harness ended"}};
    }
    return answers_[id];
  }
  // The next list of waiting approvals that is not empty.
  json waiting_approvals() {
    // Uses up the recorded lists in order and drops the empty ones. With [Bash], [], [Write]
    // recorded, the first call gives [Bash] and the next skips the empty list and gives [Write]. A
    // null result has size 0, so the callers' size check catches a harness that ended.
    while (true) {
      while (!approvals_.empty()) {
        json list = std::move(approvals_.front());
        approvals_.erase(approvals_.begin());
        if (!list.empty()) return list;
      }
      if (!absorb_next()) return nullptr;
    }
  }
  // Reads on until the window is shown no waiting approval.
  bool approvals_cleared() {
    // Uses up the lists to the first empty one and leaves the later ones queued. Lists already
    // taken by waiting_approvals are not looked at again, so this tells of a clearing that came
    // after them.
    while (true) {
      while (!approvals_.empty()) {
        const bool empty = approvals_.front().empty();
        approvals_.erase(approvals_.begin());
        if (empty) return true;
      }
      if (!absorb_next()) return false;
    }
  }
  // Reads nothing from the harness: it shows what earlier waits have filed. Wait for the run's
  // answer before looking at the last event. An unheard channel gives an empty list, on which
  // back() is not allowed, and later reading can move the elements.
  const std::vector<json>& events(int channel) { return events_[channel]; }

  // Declared before the harness so that it is destroyed after it: the harness works inside this
  // folder and writes its stderr there.
  TempDir dir_;
  std::optional<corvandel::testing::CommandHarness> harness_;

 private:
  // Files one line and returns false only at the end of the stream. A line of no known kind is
  // dropped but still counts as read, so the waiting loops carry on.
  bool absorb_next() {
    json line = harness_->next_kept_line();
    if (line.is_null()) return false;
    if (line.contains("channel")) {
      events_[line["channel"].get<int>()].push_back(line["message"]);
    } else if (line.value("event", "") == "corvandel://approvals") {
      // The payload is a change, not a list, so it is applied to the list kept so far. The whole
      // result is then recorded, which lets a wait see a state that was already replaced when it
      // began to look.
      shown_ = corvandel::testing::apply_approval_change(std::move(shown_), line["payload"]);
      approvals_.push_back(shown_);
    } else if (line.contains("id") && line["id"].is_number()) {
      answers_[line["id"].get<int>()] = line;
    }
    return true;
  }

  std::map<int, std::vector<json>> events_;
  std::map<int, json> answers_;
  // The window's list after every change, as it would show it.
  std::vector<json> approvals_;
  // Starts as an empty array, not null, since the first change is applied to it as a list.
  json shown_ = json::array();
};

// There are three outcomes: signed in, signed out, and output that says neither. The last two are
// both errors but carry different advice, so the full text is compared.
TEST_F(ClaudeChat, TheProfileTestJudgesWhatAuthStatusSays) {
  struct Case {
    json play;  // the fake's fake-auth.json
    // Expected in "result" when success is true, otherwise in "error".
    std::string outcome;
    bool success;
  };
  const std::string signed_in =
      "The Work Claude executable and config are available, and Claude reports an authenticated account.";
  const std::string signed_out =
      "The Work Claude profile is not authenticated. Sign in with Claude Code using this profile's config "
      "directory, then test again. No credentials are stored by Corvandel.";
  // JSON and plain text both count, on either stream and with loose spacing. A failing exit code
  // outweighs "Logged in". "NOT LOGGED IN" contains the words of the positive answer, so the
  // denial has to win over them.
  const std::vector<Case> cases = {
      {{{"stdout", "{\"loggedIn\": true, \"email\": \"a@b\"}\n"}}, signed_in, true},
      {{{"stdout", "Logged in as a@b\n"}}, signed_in, true},
      {{{"stderr", "{\n  \"authenticated\" :\ttrue\n}\n"}}, signed_in, true},
      {{{"stdout", "Welcome\n"}}, not_confirmed("Work"), false},
      {{{"stdout", "Logged in as a@b\n"}, {"code", 1}}, signed_out, false},
      {{{"stdout", "Status: NOT LOGGED IN\n"}}, signed_out, false},
      {{{"stdout", "{\"loggedIn\": false}\n"}}, signed_out, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A folder for each case, config-1 to config-7, so a record left by one case cannot be read as
    // the result of the next.
    const fs::path config = dir_ / ("config-" + std::to_string(++n));
    write_file(config / "fake-auth.json", c.play.dump());
    json answered = call("chat_claude_profile_test",
                         {{"profile", claude_profile({{"args", {"--verbose"}}, {"configDir", config.string()}})}});
    EXPECT_EQ(answered["ok"], c.success) << c.play.dump();
    EXPECT_EQ(answered[c.success ? "result" : "error"], c.outcome) << c.play.dump();
    json recorded = read_json(config / "auth-record.json");
    // The profile's own arguments come before the subcommand, as global options do.
    EXPECT_EQ(recorded["argv"], json({"--verbose", "auth", "status"}));
    EXPECT_EQ(recorded["env"]["CLAUDE_CONFIG_DIR"], config.string());
  }
}

TEST_F(ClaudeChat, TheProfileTestMakesAMissingConfigFolderPrivateAndChecksTheExecutableFirst) {
  // Two levels are missing, because both the parent and the folder itself must come out private,
  // not just the last one.
  const fs::path config = dir_ / "accounts" / "new";
  json answered = call("chat_claude_profile_test", {{"profile", claude_profile({{"configDir", config.string()}})}});
  EXPECT_EQ(answered["error"], not_confirmed("Work"));
  EXPECT_EQ(target_mode_of(dir_ / "accounts"), 0700u);
  EXPECT_EQ(target_mode_of(config), 0700u);
  EXPECT_TRUE(fs::exists(config / "auth-record.json"));

  // Without a folder of its own the variable is taken out, not inherited.
  answered = call("chat_claude_profile_test", {{"profile", claude_profile()}});
  EXPECT_EQ(answered["error"], not_confirmed("Work"));
  // The record is found under the project folder and not in the inherited-claude folder that the
  // harness was given, and its environment lacks the variable altogether.
  json recorded = read_json(dir_ / "project" / "auth-record.json");
  EXPECT_FALSE(recorded["env"].contains("CLAUDE_CONFIG_DIR"));

  // A file the system cannot start.
  write_file(dir_ / "broken" / "claude", "#!/nonexistent/interpreter\n", 0755);
  struct Refusal {
    json profile;
    std::string error;
  };
  // The blank path leaves two spaces in its message, because the trimmed value is empty. Bash is
  // absolute and can run, but has the wrong file name. The last profile is written out by hand
  // because claude_profile() puts in a name.
  for (const Refusal& c : std::vector<Refusal>{
           {claude_profile({{"executablePath", (dir_ / "broken" / "claude").string()}}),
            "Could not test the Claude executable: No such file or directory. Check its path and permissions in "
            "Settings → General."},
           {claude_profile({{"executablePath", " "}}),
            "Claude executable  must be an absolute path (or just `claude`). Correct it in Settings → General."},
           {claude_profile({{"executablePath", "/usr/bin/bash"}}),
            "/usr/bin/bash is not a Claude Code executable; its file name must be `claude`. Correct it in Settings "
            "→ General."},
           {claude_profile({{"args", {"--token=abc"}}}),
            "Claude profile arguments contain invalid text or a credential-like value. Store no provider "
            "credentials; sign in through Claude Code."},
           {json{{"id", "p1"}, {"executablePath", "claude"}},
            "invalid args `profile` for command `chat_claude_profile_test`: missing field `name`"},
       }) {
    EXPECT_EQ(call("chat_claude_profile_test", {{"profile", c.profile}})["error"], c.error) << c.profile.dump();
  }
}

TEST_F(ClaudeChat, AClaudeThatNeverAnswersIsStoppedWithItsGroupAndSignInIsNotConfirmed) {
  const fs::path config = dir_ / "silent";
  // The fake gives no status and does not exit, so the answer comes only after the program has
  // given up on it and stopped it.
  write_file(config / "fake-auth.json", json{{"hang", true}}.dump());
  json answered = call("chat_claude_profile_test", {{"profile", claude_profile({{"configDir", config.string()}})}});
  EXPECT_EQ(answered["error"], not_confirmed("Work"));
  // Both the fake and the child it left, which ignores SIGTERM, are gone.
  wait_until_dead(read_json(config / "auth-record.json")["pid"].get<pid_t>());
  std::ifstream child_file(config / "auth-child");
  pid_t child = 0;
  child_file >> child;
  // A missing or empty file leaves 0, which is no child's pid, so the test stops here instead of
  // waiting on it.
  ASSERT_GT(child, 0);
  wait_until_dead(child);
}

TEST_F(ClaudeChat, AnAskChatAsksTheWindowThroughTheBrokerAndClaudeHearsEachDecision) {
  const fs::path cwd = dir_ / "runs" / "ask";
  fs::create_directories(cwd);
  std::ofstream(cwd / "scenario") << "ask";
  // The fake asks once for each line, and the command carries the line's position: "echo 0" for
  // the first Bash and "echo 2" for the last. That tells the two Bash requests apart in the
  // decisions below.
  std::ofstream(cwd / "tools") << "Bash\nWrite\nBash\n";
  const json turn = {{"runId", "r-ask"},  {"agent", "claude"}, {"cwd", cwd.string()},          {"prompt", "hi"},
                     {"mode", "ask"},     {"model", "opus"},   {"claudeProfile", claude_profile()}, {"chatId", "c1"}};
  // Sent without waiting: the answer to chat_run comes at the end of the turn, and the turn cannot
  // end until the approvals below are decided.
  const int run = harness_->send("chat_run", {{"turn", turn}, {"onEvent", {{"__channel", 1}}}});

  json first = waiting_approvals();
  ASSERT_EQ(first.size(), 1u) << first.dump();
  EXPECT_EQ(first[0]["toolName"], "Bash");
  EXPECT_EQ(first[0]["runId"], "r-ask");
  EXPECT_EQ(first[0]["chatId"], "c1");
  EXPECT_EQ(first[0]["source"], "claude");
  EXPECT_EQ(first[0]["input"], (json{{"command", "echo 0"}}));
  // Remembering ties the decision to the tool and the chat c1, which is why the third request gets
  // an answer with no new approval.
  EXPECT_EQ(call("approvals_decide", {{"requestId", first[0]["id"]}, {"decision", "allow"}, {"remember", true}})["ok"],
            true);

  json second = waiting_approvals();
  ASSERT_EQ(second.size(), 1u) << second.dump();
  EXPECT_EQ(second[0]["toolName"], "Write");
  EXPECT_EQ(call("approvals_decide",
                 {{"requestId", second[0]["id"]}, {"decision", "deny"}, {"reason", "Not in this folder"}})["ok"],
            true);

  // The second Bash is allowed for the chat without asking.
  EXPECT_EQ(answer(run)["ok"], true) << answer(run).dump();
  // The fake reports each decision it heard as a line of its output, so this list shows what
  // reached Claude and not only what the window sent.
  std::vector<json> decisions;
  json init;
  for (const json& event : events(1)) {
    if (event["kind"] != "line") continue;
    json line = json::parse(event["line"].get<std::string>());
    if (line["type"] == "permission") decisions.push_back(line["decision"]);
    if (line["type"] == "system") init = line;
  }
  EXPECT_EQ(init["server"], "corvandel");
  EXPECT_EQ(init["tools"], json({"permission_prompt"}));
  // An allow hands the tool's input back as updatedInput, and a deny hands back the window's
  // reason as the message. The third entry is the remembered one.
  EXPECT_EQ(decisions, (std::vector<json>{
                           {{"behavior", "allow"}, {"updatedInput", {{"command", "echo 0"}}}},
                           {{"behavior", "deny"}, {"message", "Not in this folder"}},
                           {{"behavior", "allow"}, {"updatedInput", {{"command", "echo 2"}}}},
                       }));
  EXPECT_EQ(events(1).back()["kind"], "exit");
  EXPECT_EQ(events(1).back()["code"], 0);

  // Keys are in sorted order because the JSON library writes objects that way. The run and chat
  // ids travel in the broker's arguments, so its requests can be matched to this run and chat.
  const std::string config = R"({"mcpServers":{"corvandel":{"args":["mcp","--broker","r-ask","--client","claude-code",)"
                             R"("--chat","c1"],"command":")" +
                             kSidecar.string() + R"(","type":"stdio"}}})";
  // The prompt comes after "--", so text that begins with a dash is not read as an option.
  EXPECT_EQ(read_json(cwd / "record" / "argv.json"),
            json({"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "default",
                  "--permission-prompt-tool", "mcp__corvandel__permission_prompt", "--mcp-config", config, "--model",
                  "opus", "--", "hi"}));
}

TEST_F(ClaudeChat, AnApprovalStillWaitingWhenTheTurnEndsIsDenied) {
  const fs::path cwd = dir_ / "runs" / "cancelled";
  fs::create_directories(cwd);
  std::ofstream(cwd / "scenario") << "ask";
  // There is no chatId here, so the approval must show null for it.
  const json turn = {{"runId", "r-gone"}, {"agent", "claude"},     {"cwd", cwd.string()},
                     {"prompt", "hi"},    {"mode", "ask"},        {"model", "opus"},
                     {"claudeProfile", claude_profile()}};
  const int run = harness_->send("chat_run", {{"turn", turn}, {"onEvent", {{"__channel", 1}}}});
  json waiting = waiting_approvals();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["chatId"], nullptr);
  // Cancelled while the approval is still open: the run has to end without anyone deciding it.
  EXPECT_EQ(call("chat_cancel", {{"runId", "r-gone"}})["ok"], true);
  EXPECT_EQ(answer(run)["ok"], true);
  EXPECT_EQ(events(1).back()["cancelled"], true);
  // The window has to be told as well, so the emptied list is awaited in the events before the
  // queue itself is asked.
  EXPECT_TRUE(approvals_cleared());
  EXPECT_EQ(call("approvals_pending", json::object())["result"], json::array());
  // A click that comes too late gets an error and does not revive the request.
  EXPECT_EQ(call("approvals_decide", {{"requestId", waiting[0]["id"]}, {"decision", "allow"}})["error"],
            "approval " + waiting[0]["id"].get<std::string>() + " is not pending");
}

// The broker alone, with no desktop on the control socket.
class Broker : public corvandel::testing::LineProgram {
 public:
  // The user's home is the folder that holds the Corvandel home.
  Broker(const fs::path& home, const std::vector<std::string>& args)
      : LineProgram(kSidecar.string(), args,
                    {{"CORVANDEL_HOME", home.string()}, {"HOME", home.parent_path().string()}}) {}
};

TEST(ClaudeBroker, SpeaksMcpOnItsStreamsAndDeniesWhenNoDesktopCanDecide) {
  TempDir dir;
  Broker broker(dir / "home", {"mcp", "--broker", "r1", "--client", "claude-code", "--chat", "c1"});
  json init = broker.ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "corvandel");
  // Neither the notification nor the blank line may get a reply. An extra line here would put the
  // answers that follow out of step with their requests.
  broker.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  broker.send("");
  json listed = broker.ask(R"({"jsonrpc":"2.0","id":"t","method":"tools/list"})");
  ASSERT_EQ(listed["result"]["tools"].size(), 1u);
  EXPECT_EQ(listed["result"]["tools"][0]["name"], "permission_prompt");
  EXPECT_EQ(listed["result"]["tools"][0]["inputSchema"]["required"], json({"tool_name", "input"}));

  struct Case {
    std::string line;
    json error;
  };
  // Text that cannot be parsed and a wrong protocol version are answered with a null id, even
  // though the second line carries id 1. Once the request itself is valid, the error names its id.
  for (const Case& c : std::vector<Case>{
           {"{not json", {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}}},
           {R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
            {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32600}, {"message", "Invalid Request"}}}}},
           {R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})",
            {{"jsonrpc", "2.0"}, {"id", 2}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}},
           {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"Bash","arguments":{}}})",
            {{"jsonrpc", "2.0"},
             {"id", 3},
             {"error", {{"code", -32602}, {"message", "Unknown tool; this server has permission_prompt only"}}}}},
           {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"permission_prompt","arguments":{"input":{}}}})",
            {{"jsonrpc", "2.0"},
             {"id", 4},
             {"error", {{"code", -32602}, {"message", "permission_prompt needs tool_name"}}}}},
       }) {
    EXPECT_EQ(broker.ask(c.line), c.error) << c.line;
  }
  // An ordinary request after the five errors shows that the broker is still serving.
  EXPECT_EQ(broker.ask(R"({"jsonrpc":"2.0","id":5,"method":"ping"})")["result"], json::object());

  // The command is only data in the request. With no desktop to ask, the denial comes as a normal
  // result and not as a protocol error, so Claude receives a decision it can act on.
  json denied = broker.ask(
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"permission_prompt",)"
      R"("arguments":{"tool_name":"Bash","input":{"command":"rm -rf /"},"tool_use_id":"toolu_1"}}})");
  ASSERT_EQ(denied["result"]["content"].size(), 1u) << denied.dump();
  EXPECT_EQ(denied["result"]["content"][0]["type"], "text");
  // The decision is JSON written as text inside the content item, so it is parsed a second time.
  EXPECT_EQ(json::parse(denied["result"]["content"][0]["text"].get<std::string>()),
            (json{{"behavior", "deny"}, {"message", "Corvandel is not running. Open the desktop app and try again"}}));
  EXPECT_EQ(broker.finish(), 0);
  // The reason goes to stderr, since stdout carries the protocol.
  EXPECT_NE(broker.errors().find("corvandel mcp: no approval for Bash"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "home")) << "the broker writes nothing";
}

TEST(ClaudeBroker, AMalformedBrokerCommandLineIsAUsageError) {
  TempDir dir;
  // In order: an option without its value, the same for --chat, an option given twice, and an
  // option the broker does not know.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"mcp", "--broker"},
           {"mcp", "--broker", "r1", "--chat"},
           {"mcp", "--broker", "r1", "--broker", "r2"},
           {"mcp", "--client", "claude-code", "--broker", "r1", "--verbose", "x"},
       }) {
    Broker broker(dir / "home", args);
    // Exit code 2 sets a usage error apart from the normal end, which is 0. The error text is read
    // after the process has finished.
    EXPECT_EQ(broker.finish(), 2) << args.back();
    EXPECT_TRUE(broker.errors().starts_with("usage: corvandel api | mcp")) << args.back();
  }
}

}  // namespace
