// The control plane of whole processes: the command harness (the desktop's
// setup, commands and exit without a display) with private HOME, XDG
// folders and CORVANDEL_HOME, a client on its control socket written from
// the protocol, and the test as the window's front end, reading the
// harness's event lines and answering with commands.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/env.h"
#include "core/base/util/process.h"
#include "tests/support/command_harness.h"
#include "tests/support/control_client.h"
#include "tests/support/line_program.h"
#include "tests/support/loopback_engine.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace util = corvandel::util;
using corvandel::testing::control_token;
using corvandel::testing::ControlClient;
using corvandel::testing::mode_of;
using corvandel::testing::read_file;
using corvandel::testing::wait_until;
using nlohmann::json;

// Every harness of one test folder shares its Corvandel home; each keeps
// its standard error in "<name>.err" there.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Several of these can run at once in one folder: each gets its own API port and its own error
// file, while what they share is the home with its socket and token. That sharing is what the
// tests about a second or a later desktop rely on.
class ControlHarness : public corvandel::testing::CommandHarness {
 public:
  // The error file's path is built twice because the base class is constructed before stderr_file_
  // exists. With no home given, the tests expect the files under "home" in the folder.
  ControlHarness(const fs::path& dir, const std::string& name, Env env = {}, std::optional<fs::path> home = {})
      : CommandHarness(CORVANDEL_HARNESS_BINARY, dir,
                       {.home = std::move(home),
                        .env = with_port(std::move(env)),
                        .stderr_file = dir / (name + ".err")}),
        stderr_file_(dir / (name + ".err")) {}
  // Reads the whole file anew on each call, so call it after exit() to see all that the harness
  // wrote.
  std::string errors() const { return read_file(stderr_file_); }

 private:
  // Takes the environment by value, so the caller's list stays as it was, and adds the port after
  // the caller's entries.
  static Env with_port(Env env) {
    env.emplace_back("CORVANDEL_API_PORT", std::to_string(corvandel::testing::free_port()));
    return env;
  }
  fs::path stderr_file_;
};

// Each test gets a fresh folder. The harnesses are locals of the test body and so are gone before
// dir_ is destroyed.
class ControlPlaneProcess : public ::testing::Test {
 protected:
  fs::path home() const { return dir_ / "home"; }
  fs::path socket() const { return home() / "control.sock"; }
  // The control socket answers once setup has started the server; the
  // first answer to a command comes after setup.
  void wait_for_server(ControlHarness& harness) { EXPECT_EQ(harness.call("approvals_pending")["ok"], true); }

  // The text of what `corvandel mcp`, as an agent's tool server on this
  // home, answers one tool call with.
  std::string agent_tool_answer(const fs::path& home) {
    // A new tool server for each call, so the answer never depends on a connection made earlier.
    corvandel::testing::LineProgram mcp(CORVANDEL_SIDECAR_BINARY, {"mcp"},
                                        {{"CORVANDEL_HOME", home.string()}, {"HOME", (dir_ / "HOME").string()}});
    const json answer =
        mcp.ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_pending_approvals"}})");
    EXPECT_EQ(mcp.finish(), 0);
    // An item without text gives an empty string, which then fails the caller's comparison or
    // parse.
    return answer["result"]["content"][0].value("text", "");
  }

  // Opens a new connection and reads the token from disk each time, so call it only once the
  // server is up. In admitted()->call(...) the client lives until the end of that full expression
  // and then closes. EXPECT is used because ASSERT cannot stand in a function that returns a
  // value.
  std::unique_ptr<ControlClient> admitted() {
    auto client = std::make_unique<ControlClient>(socket());
    EXPECT_EQ(client->hello(control_token(home())), R"({"kind":"ok"})");
    return client;
  }

  corvandel::testing::TempDir dir_;
};

TEST_F(ControlPlaneProcess, TheSocketAndTokenArePrivateAndAHelloIsCheckedFirst) {
  ControlHarness harness(dir_.path(), "first");
  wait_for_server(harness);
  EXPECT_EQ(mode_of(home()), 0700u);
  EXPECT_EQ(mode_of(socket()), 0600u);
  EXPECT_TRUE(fs::is_socket(socket()));
  EXPECT_EQ(mode_of(home() / "control.token"), 0600u);
  const std::string token = control_token(home());
  // The three cases below build a hello from this token, so a wrong length ends the test here. 64
  // hex digits stand for 32 bytes.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Case {
    std::string frame;
    std::string answer;
  };
  // The cases fix the order of the checks: a call before any hello is refused whatever it asks, a
  // wrong token is reported even though its version 2 is wrong too, and only the right token gets
  // as far as the version answer. Each refusal has a null id, even the one to call 1.
  for (const Case& c : std::vector<Case>{
           {R"({"kind":"call","id":1,"method":"list_chats"})" "\n",
            R"({"kind":"error","id":null,"error":{"code":"unauthorized","message":"hello expected"}})"},
           {R"({"kind":"hello","token":"x","version":2})" "\n",
            R"({"kind":"error","id":null,"error":{"code":"unauthorized","message":"bad control token"}})"},
           {R"({"kind":"hello","token":")" + token + R"(","version":2})" "\n",
            R"({"kind":"error","id":null,"error":{"code":"version_mismatch","message":"desktop speaks control protocol v1, client sent v2"}})"},
       }) {
    // A refusal ends the connection, so each case needs a client of its own.
    ControlClient client(socket());
    client.send_raw(c.frame);
    EXPECT_EQ(client.read_line(), c.answer);
    EXPECT_TRUE(client.closed_by_server());
  }
  // After three refusals a proper client is still served. The answer is compared as parsed JSON,
  // so the order of its keys does not matter, while the refusals above are compared byte for byte.
  EXPECT_EQ(admitted()->call(7, "list_pending_approvals"),
            json::parse(R"({"kind":"result","id":7,"result":{"approvals":[],"next_cursor":null,"total":0}})"));
  EXPECT_EQ(harness.exit(), 0);
}

TEST_F(ControlPlaneProcess, ASecondDesktopRunsWithoutTheControlPlaneAndLeavesTheFirstAlone) {
  ControlHarness first(dir_.path(), "first");
  wait_for_server(first);
  const std::string token = control_token(home());
  {
    ControlHarness second(dir_.path(), "second");
    // Without the control plane the command still answers, but with an error. This also shows that
    // setup is over before the harness is told to exit.
    EXPECT_EQ(second.call("approvals_pending")["error"],
              "state `ControlState` not registered for command `approvals_pending`");
    EXPECT_EQ(second.exit(), 0);
    EXPECT_NE(second.errors().find("corvandel control socket unavailable: another Corvandel is already serving " +
                                   socket().string() + "\n"),
              std::string::npos)
        << second.errors();
  }
  // Checked after the second has started and quit: neither step may replace the token or remove
  // the files that belong to the first.
  EXPECT_EQ(control_token(home()), token);
  EXPECT_EQ(admitted()->call(1, "list_pending_approvals")["kind"], "result");
  EXPECT_EQ(first.exit(), 0);
  EXPECT_FALSE(fs::exists(socket()));
  EXPECT_FALSE(fs::exists(home() / "control.token"));
}

TEST_F(ControlPlaneProcess, AfterAKillTheNextDesktopTakesTheStaleSocketOver) {
  std::string old_token;
  {
    ControlHarness killed(dir_.path(), "killed");
    wait_for_server(killed);
    old_token = control_token(home());
    killed.kill();
  }
  // The socket file outlives its process, so its presence alone does not show a running desktop.
  // What tells the two apart is that a connection to it now fails.
  EXPECT_TRUE(fs::exists(socket()));
  EXPECT_FALSE(ControlClient(socket()).connected());

  ControlHarness next(dir_.path(), "next");
  wait_for_server(next);
  // The token changes with the new start, so a client has to read it again; admitted() does.
  EXPECT_NE(control_token(home()), old_token);
  EXPECT_EQ(admitted()->call(1, "list_pending_approvals")["kind"], "result");
  EXPECT_EQ(next.exit(), 0);
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(ControlPlaneProcess, ListChatsAnswersAsSoonAsTheWindowNamesItsRunningChats) {
  // The chats are on disk before the harness starts. c1 has the larger updatedAt and is expected
  // first; c2 lacks a title and a project path and must be listed all the same.
  corvandel::testing::write_file(dir_ / "XDG_DATA_HOME/dev.corvandel.terminal/chats/c1.json",
                                 R"({"id":"c1","title":"Fix","projectPath":"/p","updatedAt":2})");
  corvandel::testing::write_file(dir_ / "XDG_DATA_HOME/dev.corvandel.terminal/chats/c2.json",
                                 R"({"id":"c2","updatedAt":1})");
  ControlHarness harness(dir_.path(), "first");
  wait_for_server(harness);
  // The call blocks until the window has answered, and this thread plays the window, so it needs a
  // thread of its own. A deferred launch would run only at get(), and the wait for the event would
  // never see a request.
  auto listed = std::async(std::launch::async, [&] { return admitted()->call(1, "list_chats"); });
  json request = harness.event("corvandel://control");
  EXPECT_EQ(request["kind"], "running_ids");
  EXPECT_EQ(request["payload"], json::object());
  // The reply carries the id of the request it answers. Its result is the array ["c1"], so c1
  // becomes running and c2, which is not named, idle.
  EXPECT_EQ(harness.call("control_reply", {{"id", request["id"]}, {"result", {"c1"}}})["ok"], true);
  json rows = listed.get()["result"]["chats"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], "c1");
  EXPECT_EQ(rows[0]["status"], "running");
  EXPECT_EQ(rows[1]["status"], "idle");
  EXPECT_EQ(harness.exit(), 0);
}

TEST_F(ControlPlaneProcess, ARequestedApprovalWaitsForTheWindowsDecisionWhichLeavesOneReceipt) {
  ControlHarness harness(dir_.path(), "first");
  wait_for_server(harness);
  auto requested = std::async(std::launch::async, [&] {
    return admitted()->call(1, "request_approval",
                            {{"tool_name", "Bash"}, {"chat_id", "c1"}, {"input", {{"command", "make"}}}});
  });
  // The condition passes over changes that do not add exactly one approval. The id taken from this
  // one is what every later decision and the receipt refer to.
  json added = harness.event("corvandel://approvals", [](const json& change) { return change["added"].size() == 1; });
  EXPECT_EQ(added["removed"], json::array());
  const std::string id = added["added"][0]["id"];
  EXPECT_EQ(added["added"][0]["toolName"], "Bash");
  // No agent decides, not even to deny.
  for (const char* decision : {"allow", "deny"}) {
    EXPECT_EQ(admitted()->call(2, "approve_permission", {{"request_id", id}, {"decision", decision}})["error"]["code"],
              "denied");
  }
  // A wait of zero seconds only looks: timeout means the request is still open after both refused
  // decisions.
  EXPECT_EQ(requested.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  EXPECT_EQ(harness.call("approvals_decide", {{"requestId", id}, {"decision", "allow"}})["result"], nullptr);
  // The waiting caller gets the window's decision under the same request id.
  EXPECT_EQ(requested.get()["result"], (json{{"decision", "allow"}, {"reason", nullptr}, {"request_id", id}}));
  EXPECT_EQ(harness.event("corvandel://approvals"), (json{{"added", json::array()}, {"removed", {id}}}));

  const std::string receipts = read_file(home() / "connector-receipts.jsonl");
  // Exactly one line shows that the two refused attempts left no receipt, and lets the whole file
  // be parsed as one JSON value.
  ASSERT_EQ(std::count(receipts.begin(), receipts.end(), '\n'), 1);
  json receipt = json::parse(receipts);
  EXPECT_EQ(receipt["client"], "desktop");
  EXPECT_EQ(receipt["detail"], "c1");
  EXPECT_EQ(receipt["args"], (json{{"decision", "allow"}, {"request_id", id}, {"tool_name", "Bash"}}));
  EXPECT_EQ(receipt["prev"], std::string(64, '0'));
  EXPECT_EQ(mode_of(home() / "connector-receipts.jsonl"), 0600u);
  EXPECT_EQ(harness.exit(), 0);
}

TEST_F(ControlPlaneProcess, QuittingDeniesAWaitingRequestAndRemovesTheFiles) {
  ControlHarness harness(dir_.path(), "first");
  wait_for_server(harness);
  auto requested = std::async(std::launch::async, [&] {
    return admitted()->call(1, "request_approval", {{"tool_name", "Bash"}});
  });
  // Quitting must wait until the request is listed; otherwise the harness could exit before the
  // request had reached it.
  harness.event("corvandel://approvals", [](const json& change) { return change["added"].size() == 1; });
  EXPECT_EQ(harness.exit(), 0);
  // The caller gets a proper result with a reason, not just a closed connection.
  EXPECT_EQ(requested.get()["result"]["reason"], "Corvandel quit before a decision");
  EXPECT_FALSE(fs::exists(socket()));
  EXPECT_FALSE(fs::exists(home() / "control.token"));
}

TEST_F(ControlPlaneProcess, QuittingEndsACallInProgressWithItsProcessesAndTellsItsCaller) {
  // A webhook sender that never ends and ignores SIGTERM: only the SIGKILL
  // after the grace ends it and what it started.
  const fs::path bin = dir_ / "bin";
  const fs::path pid_file = dir_ / "curl.pid";
  // The shell notes its own pid, which the test needs to find it again. An ignored signal stays
  // ignored in child processes, so the sleep does not end on SIGTERM either.
  corvandel::testing::write_file(bin / "curl",
                                 "#!/bin/sh\necho $$ > " + pid_file.string() + "\ntrap '' TERM\nsleep 600 & wait\n", 0755);
  corvandel::testing::write_file(home() / "notify.json", R"({"url":"https://hooks.invalid/x","secretEnv":"HOOK_SECRET"})");
  // The folder with the script comes first in PATH, so it is found before a real curl. HOOK_SECRET
  // is the variable that notify.json names.
  ControlHarness harness(dir_.path(), "first",
                         {{"PATH", bin.string() + ":" + util::env_var("PATH").value_or("/usr/bin:/bin")},
                          {"CORVANDEL_LOGIN_PATH", "1"},
                          {"HOOK_SECRET", "s3cret"}});
  wait_for_server(harness);
  // Declared before the future, so the client is destroyed after it: a future from std::async
  // waits for its thread when it goes, and that thread uses the client.
  auto client = admitted();
  auto called = std::async(std::launch::async, [&] { return client->call(1, "notify_test"); });
  // Once the pid is noted the call has really started its process, and quitting now meets a call
  // in progress.
  wait_until([&] { return !read_file(pid_file).empty(); });
  const pid_t curl = std::stoi(read_file(pid_file));

  EXPECT_EQ(harness.exit(), 0);
  EXPECT_EQ(called.get(), json::parse(R"({"kind":"error","id":1,"error":{"code":"not_running","message":"Corvandel quit before notify_test finished; the processes it started were ended"}})"));
  EXPECT_FALSE(corvandel::testing::process_alive(curl));
  // Signal 0 sends nothing and only asks whether the group, named by the script's pid, still has a
  // member. It is polled because an ended child counts until it has been reaped.
  wait_until([&] { return ::killpg(curl, 0) == -1; });
}

// A desktop that is stopped still holds its socket, so the agents' tools
// must not send the user to open it: they name the process that does not
// answer, and reach the desktop again once it goes on.
TEST_F(ControlPlaneProcess, AgentToolsNameAStoppedDesktopAndReachItOnceItGoesOn) {
  ControlHarness harness(dir_.path(), "first");
  wait_for_server(harness);
  // A tool server that reached the desktop before it was stopped keeps its
  // connection: its next call is named as a new one is.
  corvandel::testing::LineProgram kept(CORVANDEL_SIDECAR_BINARY, {"mcp"},
                                       {{"CORVANDEL_HOME", home().string()}, {"HOME", (dir_ / "HOME").string()}});
  // The counter lives in the lambda, hence mutable: the three calls below go out with the ids 1, 2
  // and 3 on the one kept tool server.
  auto kept_answer = [&kept, id = 0]() mutable {
    const json answer = kept.ask(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                                 R"(,"method":"tools/call","params":{"name":"list_pending_approvals"}})");
    return answer["result"]["content"][0].value("text", "");
  };
  // This first call makes the connection that must exist before the desktop is stopped.
  EXPECT_EQ(json::parse(kept_answer())["total"], 0);
  const std::string silent = "Corvandel's desktop app (process " + std::to_string(harness.pid()) +
                             ") does not answer (it may be stopped). End it, then open the desktop app and try again";
  {
    // The desktop is stopped only within this block; the checks after it need it running again.
    corvandel::testing::StoppedProcess stopped(harness.pid());
    // The kernel still takes connections for a stopped process that listens, so connecting alone
    // cannot reveal the state; only the missing answer does.
    EXPECT_EQ(agent_tool_answer(home()), silent);
    EXPECT_EQ(kept_answer(), silent);
  }
  EXPECT_EQ(json::parse(agent_tool_answer(home()))["total"], 0);
  EXPECT_EQ(json::parse(kept_answer())["total"], 0);
  EXPECT_EQ(kept.finish(), 0);
  EXPECT_EQ(harness.exit(), 0);
}

// A home whose socket path is longer than a Unix socket takes: the desktop
// runs without the control plane and its log says why, and the agents'
// tools say the same instead of "not running".
TEST_F(ControlPlaneProcess, AHomeTooLongForTheSocketIsToldInTheLogAndByTheAgentTools) {
  // The name is valid for a folder, at most 255 bytes, but too long for a socket: 100 letters and
  // the 13 characters of "/control.sock" make 113, over the 108 bytes Linux allows, even before
  // the test folder's own path is added.
  const fs::path home = dir_ / std::string(100, 'h');
  const std::string why = "control socket path is too long for a Unix socket: " + (home / "control.sock").string();
  ControlHarness harness(dir_.path(), "first", {}, home);
  EXPECT_EQ(harness.call("approvals_pending")["error"],
            "state `ControlState` not registered for command `approvals_pending`");
  // Read after the command's answer, when setup has already written its line.
  EXPECT_NE(read_file(dir_ / "XDG_STATE_HOME/dev.corvandel.terminal/logs/corvandel.log")
                .find("corvandel control socket unavailable: " + why + "\n"),
            std::string::npos);
  // The tool server works out the same reason from the home alone, as there is no socket to ask.
  EXPECT_EQ(agent_tool_answer(home), "Corvandel's desktop app cannot make its control socket (" + why +
                                         "). Set CORVANDEL_HOME to a shorter folder, then restart the desktop app "
                                         "and try again");
  EXPECT_EQ(harness.exit(), 0);
}

}  // namespace
