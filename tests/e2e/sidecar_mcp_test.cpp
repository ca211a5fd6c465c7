// `corvandel mcp` driven as an agent's MCP client drives it, over its
// standard streams, with the test's own control server playing the
// desktop: every tool call must arrive there as a control call of the same
// name with the tool's arguments, and its answer must come back to the
// agent unchanged.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/unix_socket.h"
#include "core/control/protocol/protocol.h"
#include "core/control/server/server.h"
#include "tests/e2e/approval_desk.h"
#include "tests/support/control_client.h"
#include "tests/support/line_program.h"
#include "tests/support/test_support.h"

namespace corvandel {
namespace {

namespace fs = std::filesystem;
namespace protocol = control::protocol;
using nlohmann::json;
using protocol::ControlError;
using protocol::ErrorCode;
using corvandel::testing::TempDir;

const std::string kSidecar = CORVANDEL_SIDECAR_BINARY;
const std::string kNotRunning = "Corvandel is not running. Open the desktop app and try again";

// dump() without an indent gives a single line, and a newline inside a string is escaped, so one
// message stays one line of input.
std::string call_line(int id, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}}.dump();
}

// An MCP result of one text item.
json text_result(int id, const std::string& text, bool is_error) {
  // The extra pair of braces makes "content" an array holding one object; without it the two pairs
  // would become the object itself.
  json result = {{"content", {{{"type", "text"}, {"text", text}}}}};
  // Answers are compared as whole objects, so a success that carried "isError": false would not
  // match: the key has to be absent.
  if (is_error) result["isError"] = true;
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}

// The desktop's side: answers each tool with what the test put in place
// for it, and keeps every call it was given.
class Desktop {
 public:
  // A second answer for the same tool replaces the first. The mutex lets a test change answers
  // while the server is calling the handler.
  void answer(const std::string& tool, protocol::CallResult result) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(tool, std::move(result));
  }
  protocol::CallHandler handler() {
    // The handler keeps a plain pointer to this object, so the Desktop must outlive the server it
    // is given to. Tests hold the server as a local, which goes before the fixture's member does.
    return [this](protocol::Method method, const json& params, const std::stop_token&) -> protocol::CallResult {
      std::lock_guard lock(mutex_);
      const std::string tool(protocol::method_name(method));
      // Recorded before the answer is looked up, so a call nobody prepared for still shows in
      // calls().
      calls_.emplace_back(tool, params);
      auto found = answers_.find(tool);
      // An unprepared tool gets an error naming it, which makes a wrong tool name show up in the
      // compared text.
      if (found == answers_.end()) return tl::unexpected(ControlError{ErrorCode::Internal, "no answer for " + tool});
      return found->second;
    };
  }
  // Returns a copy made under the lock, so the caller can walk it while further calls arrive.
  std::vector<std::pair<std::string, json>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, protocol::CallResult> answers_;
  std::vector<std::pair<std::string, json>> calls_;
};

// A desktop that writes the frames the test gives, whatever they hold: the
// hello is answered "ok", each call with the next frame, "{id}" in it
// replaced by the call's id. Serves connection after connection until it
// is dropped.
class ScriptedDesktop {
 public:
  // The token is written and the socket is listening before the constructor returns, so a sidecar
  // started afterwards finds both. The throws come before the thread exists, so none leaves a
  // running thread behind.
  ScriptedDesktop(const control::paths::ControlPaths& paths, std::vector<std::string> frames)
      : frames_(std::move(frames)) {
    if (!paths.prepare()) throw std::runtime_error("cannot prepare the home");
    // The temporary stream closes at the end of the statement, which puts the token on disk before
    // the socket appears. Its value does not matter here, since serve() says "ok" to whatever the
    // hello holds.
    std::ofstream(paths.token) << "scripted-token";
    auto listener = util::unix_socket::listen_at(paths.socket);
    if (!listener) throw std::runtime_error(listener.error().full_message());
    listener_ = std::move(*listener);
    // Started last, because serve() uses the members set up above; from here on next_ belongs to
    // that thread.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread holds `this`, so the object must stay where it was built.
  ScriptedDesktop(const ScriptedDesktop&) = delete;
  ScriptedDesktop& operator=(const ScriptedDesktop&) = delete;
  // Shutting the listening socket down makes the blocked accept() fail, which ends serve(). The
  // join also waits for a peer still being served to hang up, so the sidecar has to end first.
  ~ScriptedDesktop() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  void serve() {
    // Takes one connection at a time; a later one waits in the backlog until the present peer
    // closes. A failed accept() gives an empty descriptor and ends the loop.
    for (util::UniqueFd peer; (peer = util::UniqueFd(::accept(listener_.get(), nullptr, nullptr)));) {
      std::string pending;
      char chunk[4096];
      for (ssize_t n; (n = ::read(peer.get(), chunk, sizeof chunk)) > 0;) {
        pending.append(chunk, static_cast<std::size_t>(n));
        // One read may bring several lines or part of one. Complete lines are taken off the front,
        // and an unfinished rest stays in pending for the next read.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
          const json message = json::parse(pending.substr(0, end));
          std::string answer = R"({"kind":"ok"})";
          // The position is a member and not a local, so the script goes on with the next frame
          // when the sidecar reconnects after a broken one. Calls past the last frame get "ok".
          if (message["kind"] == "call" && next_ < frames_.size()) {
            answer = frames_[next_++];
            // Replaces the first "{id}", four characters, with the bare number: `"id":{id}` for
            // call 3 becomes `"id":3`. A frame without the placeholder goes out as it is, which is
            // how a wrong id is sent.
            if (auto at = answer.find("{id}"); at != std::string::npos) {
              answer.replace(at, 4, std::to_string(message["id"].get<std::uint64_t>()));
            }
          }
          if (!util::unix_socket::send_all(peer.get(), answer + "\n")) break;
        }
      }
    }
  }

  std::vector<std::string> frames_;
  std::size_t next_ = 0;
  // Shut down but not closed by the destructor body, so the descriptor stays valid for the thread
  // until it has been joined.
  util::UniqueFd listener_;
  std::thread thread_;
};

class SidecarMcp : public ::testing::Test {
 protected:
  // Just a path: the fixture does not create the folder, and one test relies on it being absent.
  fs::path home() const { return dir_ / "home"; }
  corvandel::testing::LineProgram start_mcp() {
    // HOME points into the temporary folder as well, so the child is not given the real home of
    // whoever runs the tests.
    return corvandel::testing::LineProgram(kSidecar, {"mcp"}, {{"CORVANDEL_HOME", home().string()}, {"HOME", dir_.path().string()}});
  }
  control::server::ControlServer start_desktop() {
    auto server = control::server::ControlServer::start(control::paths::ControlPaths::in_dir(home()),
                                                        desktop_.handler());
    if (!server) throw std::runtime_error(server.error().full_message());
    return std::move(*server);
  }

  // Declared first and so destroyed last, after desktop_.
  TempDir dir_;
  Desktop desktop_;
};

TEST_F(SidecarMcp, IntroducesItselfAndListsEveryToolInTheControlProtocolsOrder) {
  // No desktop is started in this test, so the introduction and the tool list must come from the
  // sidecar alone.
  corvandel::testing::LineProgram mcp = start_mcp();
  json init = mcp.ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(init["result"]["serverInfo"], (json{{"name", "corvandel"}, {"version", "0.10.2"}}));
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");
  // A notification has no id and gets no answer, so it is sent without waiting; ask() would take
  // the next line for its reply.
  mcp.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  json tools = mcp.ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"];
  // Must stop the test on a mismatch, since the loop below indexes the list up to this count.
  ASSERT_EQ(tools.size(), protocol::kMethodCount);
  for (std::size_t i = 0; i < protocol::kMethodCount; ++i) {
    const json& tool = tools[i];
    // Relies on the Method values running from 0 without gaps, in the order the tools are listed.
    EXPECT_EQ(tool["name"], protocol::method_name(static_cast<protocol::Method>(i))) << i;
    EXPECT_FALSE(tool["description"].get<std::string>().empty()) << tool["name"];
    const json& schema = tool["inputSchema"];
    EXPECT_EQ(schema["type"], "object") << tool["name"];
    for (const json& key : schema["required"]) {
      EXPECT_TRUE(schema["properties"].contains(key.get<std::string>())) << tool["name"] << " requires " << key;
    }
  }
  // The loop compares the list with the enum, so reordering the enum would move both sides
  // together. These two fixed positions notice it; a method inserted before index 33 means
  // changing them.
  EXPECT_EQ(tools[0]["name"], "list_projects");
  EXPECT_EQ(tools[33]["name"], "get_repository_status");
  EXPECT_EQ(mcp.finish(), 0);
}

TEST_F(SidecarMcp, CarriesEachCallToTheDesktopAndItsAnswerBack) {
  auto server = start_desktop();
  desktop_.answer("get_job", json{{"job", {{"id", "j1"}, {"state", "queued"}, {"pr", nullptr}}}});
  // Keys go in as projects, desktop and are expected back as desktop, projects, because nlohmann's
  // json keeps object keys sorted.
  desktop_.answer("list_projects", json{{"projects", json::array()}, {"desktop", false}});
  // Two different error codes: the agent sees just the message, marked with isError, and not the
  // code.
  desktop_.answer("cancel_job", tl::unexpected(ControlError{ErrorCode::NotFound, "unknown job_id j9"}));
  desktop_.answer("run_task", tl::unexpected(ControlError{ErrorCode::Unsupported,
                                                          "run_task is not available on this build yet"}));

  struct Case {
    json params;           // of tools/call
    std::string tool;      // the control call expected
    json arguments;        // its params
    std::string text;      // the answer's text
    bool is_error;
  };
  // list_projects is called without "arguments" and must reach the desktop with an empty object,
  // not null. The "extra" key of cancel_job must arrive too: the sidecar passes on arguments it
  // does not know.
  const std::vector<Case> cases = {
      {{{"name", "get_job"}, {"arguments", {{"job_id", "j1"}}}},
       "get_job",
       {{"job_id", "j1"}},
       R"({"job":{"id":"j1","pr":null,"state":"queued"}})",
       false},
      {{{"name", "list_projects"}}, "list_projects", json::object(), R"({"desktop":false,"projects":[]})", false},
      {{{"name", "cancel_job"}, {"arguments", {{"job_id", "j9"}, {"extra", {1, 2}}}}},
       "cancel_job",
       {{"job_id", "j9"}, {"extra", {1, 2}}},
       "unknown job_id j9",
       true},
      {{{"name", "run_task"}, {"arguments", {{"task", "fix it"}}}},
       "run_task",
       {{"task", "fix it"}},
       "run_task is not available on this build yet",
       true},
  };
  corvandel::testing::LineProgram mcp = start_mcp();
  // Each case gets its own id, so an answer under another call's id fails the comparison.
  int id = 10;
  for (const Case& c : cases) {
    EXPECT_EQ(mcp.ask(call_line(id, c.params)), text_result(id, c.text, c.is_error)) << c.params;
    ++id;
  }
  EXPECT_EQ(mcp.finish(), 0);

  // Calls are asked one after another, so they were recorded in the order of the cases and can be
  // compared by index once the counts agree.
  auto calls = desktop_.calls();
  ASSERT_EQ(calls.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(calls[i].first, cases[i].tool);
    EXPECT_EQ(calls[i].second, cases[i].arguments) << cases[i].tool;
  }
}

// The connection is kept between calls; a desktop that restarted in
// between is found again at the next call.
TEST_F(SidecarMcp, CallsAfterADesktopRestartReachTheNewDesktop) {
  desktop_.answer("list_projects", json{{"projects", json::array()}});
  const json list = {{"name", "list_projects"}};
  const std::string answer = R"({"projects":[]})";
  // Started before there is a desktop: the connection is made when a call needs it.
  corvandel::testing::LineProgram mcp = start_mcp();
  {
    // Destroyed at the end of the block, which takes the first desktop away while the sidecar
    // keeps running.
    auto first = start_desktop();
    EXPECT_EQ(mcp.ask(call_line(1, list)), text_result(1, answer, false));
    EXPECT_EQ(mcp.ask(call_line(2, list)), text_result(2, answer, false));
  }
  EXPECT_EQ(mcp.ask(call_line(3, list)), text_result(3, kNotRunning, true)) << "between the two desktops";
  // Uses the same home, and so the same socket path, and the same recording handler as the first.
  auto second = start_desktop();
  EXPECT_EQ(mcp.ask(call_line(4, list)), text_result(4, answer, false));
  EXPECT_EQ(mcp.finish(), 0);
  // Calls 1, 2 and 4; call 3 found no desktop to record it.
  EXPECT_EQ(desktop_.calls().size(), 3u);
}

// The answer line's bytes: the result is written as its compact text,
// whatever form the desktop wrote it in; a frame the sidecar cannot take
// breaks the connection, and the next call makes a new one.
TEST_F(SidecarMcp, WritesEachResultAsItsCompactTextAndRefusesAFrameItCannotRead) {
  struct Case {
    std::string frame;
    std::string text;  // the answer's text; for an error, its start
    bool is_error;
  };
  const std::vector<Case> cases = {
      {"{\"kind\":\"result\",\"id\":{id},\"result\":{\"a\":1,\"b\":[true,null],\"c\":\"caf\xc3\xa9 \\\"q\\\"\\n\"}}",
       "{\"a\":1,\"b\":[true,null],\"c\":\"caf\xc3\xa9 \\\"q\\\"\\n\"}", false},
      {R"({"result":{"b":1, "a":"\u00e9", "n":1E2},"id":{id},"kind":"result"})",
       "{\"a\":\"\xc3\xa9\",\"b\":1,\"n\":100.0}", false},
      {R"({"kind":"result","id":{id},"result":"plain"})", R"("plain")", false},
      {R"({"kind":"error","id":{id},"error":{"code":"not_found","message":"unknown job_id j9"}})",
       "unknown job_id j9", true},
      {R"({"kind":"result","id":{id},"result":{"a":1,"a":2}})", "the control connection failed: ", true},
      {R"({"kind":"result","id":{id},"result":{"a":)", "the control connection failed: ", true},
      {R"({"kind":"result","id":999,"result":{}})", "the desktop answered another call", true},
      {R"({"kind":"result","id":{id},"result":[]})", "[]", false},
  };
  // One frame per call, in case order. A call the sidecar sent twice would use up the next case's
  // frame and upset the cases after it.
  std::vector<std::string> frames;
  for (const Case& c : cases) frames.push_back(c.frame);
  // Declared before the sidecar and so destroyed after it, as the destructor's join needs.
  ScriptedDesktop desktop(control::paths::ControlPaths::in_dir(home()), frames);
  corvandel::testing::LineProgram mcp = start_mcp();
  int id = 20;
  for (const Case& c : cases) {
    // Sent and read separately because the raw line is compared below, not just its parsed value.
    mcp.send(call_line(id, {{"name", "list_jobs"}}));
    const std::string line = mcp.next_line();
    const json answer = json::parse(line);
    const std::string text = answer["result"]["content"][0]["text"];
    if (c.is_error) {
      EXPECT_TRUE(text.starts_with(c.text)) << c.frame << " gave " << text;
    } else {
      EXPECT_EQ(text, c.text) << c.frame;
    }
    // ordered_json keeps the order of insertion, so this fixes the key order on the wire: jsonrpc,
    // id, result, and content before isError. Plain json would sort id ahead of jsonrpc. The text
    // comes from the answer itself, having been checked just above.
    nlohmann::ordered_json expected = {{"jsonrpc", "2.0"}, {"id", id},
                                       {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}};
    if (c.is_error) expected["result"]["isError"] = true;
    EXPECT_EQ(line, expected.dump()) << c.frame;
    ++id;
  }
  EXPECT_EQ(mcp.finish(), 0);
}

TEST_F(SidecarMcp, RefusesWhatIsNoToolWithoutAskingTheDesktop) {
  // A desktop is running so that the empty call list at the end proves the refusal came from the
  // sidecar.
  auto server = start_desktop();
  struct Case {
    json params;
    std::string message;
  };
  // permission_prompt is a tool of the broker role and unknown in this one. Names are matched with
  // their case, and a missing name, a number or params that are an array all get the same message.
  const std::vector<Case> cases = {
      {{{"name", "permission_prompt"}, {"arguments", json::object()}}, "Unknown tool permission_prompt"},
      {{{"name", "List_Projects"}}, "Unknown tool List_Projects"},
      {{{"arguments", json::object()}}, "tools/call needs a tool name"},
      {{{"name", 7}}, "tools/call needs a tool name"},
      {json::array(), "tools/call needs a tool name"},
  };
  corvandel::testing::LineProgram mcp = start_mcp();
  for (const Case& c : cases) {
    // A bad tool name is a JSON-RPC error, -32602 for invalid params, and not a result with
    // isError as a failed tool is.
    EXPECT_EQ(mcp.ask(call_line(3, c.params)),
              (json{{"jsonrpc", "2.0"}, {"id", 3}, {"error", {{"code", -32602}, {"message", c.message}}}}))
        << c.params;
  }
  EXPECT_EQ(mcp.ask(R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})")["error"]["code"], -32601);
  EXPECT_EQ(mcp.finish(), 0);
  EXPECT_TRUE(desktop_.calls().empty());
}

TEST_F(SidecarMcp, AMessageLongerThanAControlFrameIsRefusedAndTheServerGoesOn) {
  corvandel::testing::LineProgram mcp = start_mcp();
  // The padding alone is 2097152 bytes, twice the limit of 1048576.
  const std::string padding(2 * 1024 * 1024, 'x');
  const std::string oversized = R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"pad":")" + padding + R"("}})";
  // The id is null, as JSON-RPC has it when the id of a request could not be determined.
  EXPECT_EQ(mcp.ask(oversized),
            (json{{"jsonrpc", "2.0"},
                  {"id", nullptr},
                  {"error", {{"code", -32600}, {"message", "Invalid Request: a message may have at most 1048576 bytes"}}}}));
  // Shows that the rest of the long line was skipped; left in the input, it would be taken for the
  // next message.
  EXPECT_EQ(mcp.ask(R"({"jsonrpc":"2.0","id":6,"method":"ping"})")["result"], json::object());
  EXPECT_EQ(mcp.finish(), 0);
}

TEST_F(SidecarMcp, WithoutADesktopAnsweringEveryCallSaysCorvandelIsNotRunning) {
  const json get_job = {{"name", "get_job"}, {"arguments", {{"job_id", "j1"}}}};
  {
    corvandel::testing::LineProgram mcp = start_mcp();
    EXPECT_EQ(mcp.ask(call_line(1, get_job)), text_result(1, kNotRunning, true)) << "no home at all";
    EXPECT_EQ(mcp.finish(), 0);
    EXPECT_FALSE(fs::exists(home())) << "the tools server writes nothing";
  }
  {
    // A desktop that went without cleaning up: its token and socket file stay.
    auto server = start_desktop();
    const auto paths = server.paths();
    // Read while the server still runs, so that it can be written back after stop() whether or not
    // stop() removes the file.
    const std::string token = corvandel::testing::control_token(home());
    server.stop();
    fs::create_directories(home());
    std::ofstream(paths.token) << token;
    auto leftover = util::unix_socket::listen_at(paths.socket);
    ASSERT_TRUE(leftover) << leftover.error().full_message();
    // Closing a Unix socket does not remove its file, so the path stays while a connection to it
    // is refused.
    leftover->reset();
    corvandel::testing::LineProgram mcp = start_mcp();
    EXPECT_EQ(mcp.ask(call_line(2, get_job)), text_result(2, kNotRunning, true)) << "a socket nobody serves";
    EXPECT_EQ(mcp.finish(), 0);
  }
  EXPECT_TRUE(desktop_.calls().empty());
}

TEST_F(SidecarMcp, ADesktopThatRefusesTheHelloIsAnErrorWithItsMessage) {
  auto server = start_desktop();
  // Overwritten after the server started, so the sidecar reads a token other than the one the
  // server expects.
  std::ofstream(server.paths().token) << "not-the-desktops-token";
  corvandel::testing::LineProgram mcp = start_mcp();
  EXPECT_EQ(mcp.ask(call_line(1, {{"name", "list_jobs"}})), text_result(1, "bad control token", true));
  EXPECT_EQ(mcp.finish(), 0);
  EXPECT_TRUE(desktop_.calls().empty());
}


// Both stdio roles: the agents' tools (request_approval) and the chat
// approval broker (permission_prompt), with the desktop's real approvals
// queue behind the control socket.
TEST_F(SidecarMcp, WhileApprovalsWaitItReadsOnHonoursACancellationAndItsEndWithdrawsTheRest) {
  // One desk serves both roles in turn, so each round has to leave the queue empty for the next
  // one's counts to hold.
  corvandel::testing::ApprovalDesk desk(home());
  const std::string too_many =
      "16 approvals already wait for this agent, the most one agent may have; decide or let some expire first";
  struct Role {
    std::vector<std::string> args;
    std::string tool;
    json refusal;  // the answer to one call more than may wait, id 17
    std::optional<json> ordinary;  // a call that does not wait, answered meanwhile
  };
  // The same refusal takes two forms: the agents' tool reports an error, while the broker gives an
  // ordinary result whose text is a "deny" decision.
  const std::vector<Role> roles = {
      {{"mcp"}, "request_approval", text_result(17, too_many, true), json{{"name", "list_projects"}}},
      {{"mcp", "--broker", "run-1"},
       "permission_prompt",
       text_result(17, json{{"behavior", "deny"}, {"message", too_many}}.dump(), false),
       std::nullopt},
  };
  for (const Role& role : roles) {
    corvandel::testing::LineProgram mcp(kSidecar, role.args,
                                        {{"CORVANDEL_HOME", home().string()}, {"HOME", home().string()}});
    auto waiting_call = [&](int id) {
      // The input carries the call's id, which lets the queue be checked for one particular call
      // later.
      return call_line(id, {{"name", role.tool}, {"arguments", {{"tool_name", "Bash"}, {"input", {{"call", id}}}}}});
    };
    // Sent without reading, as these calls get no answer while their approvals wait.
    for (int id = 1; id <= 16; ++id) mcp.send(waiting_call(id));
    // All 16 must be in the queue before the next call, or call 17 could take one of their places.
    desk.wait_for_pending(16);
    EXPECT_EQ(mcp.ask(waiting_call(17)), role.refusal) << role.tool;
    EXPECT_EQ(mcp.ask(R"({"jsonrpc":"2.0","id":18,"method":"ping"})")["result"], json::object()) << role.tool;
    if (role.ordinary) {
      EXPECT_EQ(mcp.ask(call_line(19, *role.ordinary)), text_result(19, R"({"projects":[]})", false));
    }

    mcp.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"gave up"}})");
    // The count alone would not tell which request was withdrawn, so the 15 left are checked not
    // to include call 1.
    for (const auto& request : desk.wait_for_pending(15)) EXPECT_NE(request.input["call"], 1) << role.tool;
    // An answer to the cancelled call would be the next line out, and its id would be 1 instead of
    // 20.
    EXPECT_EQ(mcp.ask(R"({"jsonrpc":"2.0","id":20,"method":"ping"})")["id"], 20)
        << "nothing answers the cancelled call";

    // Ended with 15 calls still waiting; the exit must be clean, and the desk must then see them
    // all withdrawn.
    EXPECT_EQ(mcp.finish(), 0) << role.tool;
    desk.wait_for_pending(0);
  }
}

}  // namespace
}  // namespace corvandel
