// The engine commands through the command harness, a whole process with
// private HOME, XDG folders and CORVANDEL_HOME: a raw loopback engine in
// this test records the exact bytes each command sends and answers canned
// replies; a fake CLI sidecar shows the setup hook's start thread and the
// exit sequence.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/process.h"
#include "tests/support/command_harness.h"
#include "tests/support/loopback_engine.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace util = corvandel::util;
using corvandel::testing::http_reply;
using corvandel::testing::LoopbackEngine;
using nlohmann::json;

// The harness with the engine's variables of each test.
class EngineHarness : public corvandel::testing::CommandHarness {
 public:
  // A test declares its TempDir before its harness. Locals are destroyed in reverse order, so the
  // harness goes first, while the folders it was given still exist.
  EngineHarness(const fs::path& dir, std::vector<std::pair<std::string, std::optional<std::string>>> env)
      : CommandHarness(CORVANDEL_HARNESS_BINARY, dir, {.env = std::move(env)}) {}
};

// Builds the expected start of a request. The tests compare whole strings, so the order of the
// headers counts as much as their values. The blank line that ends the headers must come in
// `more`, along with any body; without it the result stops inside the header block.
std::string head(const std::string& request_line, std::uint16_t port, const std::string& more = "") {
  return request_line + "\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept: application/json\r\nConnection: close\r\n" + more;
}

// Each prefix ends with the space after the request target, so the target must match whole: "GET
// /v0/projects " does not take a request for /v0/projects/p1. A request no line expects gets a 500
// whose text is not JSON, which no expected result below matches.
std::string engine_answer(const std::string& request) {
  if (request.starts_with("GET /v0/projects ")) return http_reply(200, R"({"projects":[{"id":"p1","name":"Demo"}]})");
  if (request.starts_with("POST /v0/tasks ")) return http_reply(201, R"({"id":"t1"})");
  if (request.starts_with("DELETE /v0/tasks/t1 ")) return http_reply(204, "");
  if (request.starts_with("GET /v0/approvals?status=pending ")) return http_reply(401, R"({"error":"bad token"})");
  return http_reply(500, "boom");
}

// The setup hook's thread probes the engine's health in its own time, so the test cannot fix how
// many probes are recorded or where they fall. With them dropped, the rest can be compared as one
// exact, ordered list.
std::vector<std::string> without_health(const std::vector<std::string>& requests) {
  std::vector<std::string> kept;
  for (const std::string& request : requests) {
    if (!request.starts_with("GET /v0/health ")) kept.push_back(request);
  }
  return kept;
}

TEST(EngineBridge, RequestsCarryTheTokenAndAnswerTheEnginesReplyWhateverItsStatus) {
  corvandel::testing::TempDir dir;
  // The file ends in a newline but the Authorization header expected below does not: the program
  // has to trim the token, or the newline would break up the headers.
  corvandel::testing::write_file(dir / "home/api.token", "tok_abc123\n", 0600);
  // engine_answer is evaluated before health_or is called, so it runs for health probes too; that
  // has no effect, since it keeps no state.
  LoopbackEngine engine([](const std::string& request) { return corvandel::testing::health_or(request, engine_answer(request)); });
  const std::uint16_t port = engine.port();
  // The engine comes before the harness: its port has to be known for the variable, and the setup
  // hook probes without waiting for a command.
  EngineHarness harness(dir.path(), {{"CORVANDEL_API_PORT", std::to_string(port)}});

  // The setup hook's start thread probes first, without a token.
  EXPECT_EQ(engine.wait_for_requests(1).front(), head("GET /v0/health HTTP/1.1", port, "Content-Length: 0\r\n\r\n"));
  // No CORVANDEL_CLI is set here, so this succeeds because an engine already answers on the port.
  // With nothing listening, the same command fails in WithoutATokenOrAnEngineTheCommandsSaySo.
  EXPECT_EQ(harness.result_of("engine_start", json::object()), nullptr);

  EXPECT_EQ(harness.result_of("engine_request", {{"method", "GET"}, {"path", "/v0/projects"}}),
            json::parse(R"({"status":200,"body":{"projects":[{"id":"p1","name":"Demo"}]}})"));
  // nlohmann::json keeps object keys sorted, so the body given as title, n goes out as
  // {"n":2,"title":"Fix"}, the 21 bytes of the Content-Length expected below.
  EXPECT_EQ(harness.result_of("engine_request",
                              {{"method", "POST"}, {"path", "/v0/tasks"}, {"body", {{"title", "Fix"}, {"n", 2}}}}),
            json::parse(R"({"status":201,"body":{"id":"t1"}})"));
  // A null body is sent like a missing one, with Content-Length: 0 and no Content-Type; the empty
  // 204 reply comes back as a null body.
  EXPECT_EQ(harness.result_of("engine_request", {{"method", "DELETE"}, {"path", "/v0/tasks/t1"}, {"body", nullptr}}),
            json::parse(R"({"status":204,"body":null})"));
  // An error status from the engine is still a result of the command, not an error: the caller
  // sees the 401 and its body. The query string stays part of the path.
  EXPECT_EQ(harness.result_of("engine_request", {{"method", "GET"}, {"path", "/v0/approvals?status=pending"}}),
            json::parse(R"({"status":401,"body":{"error":"bad token"}})"));
  // Refused before anything is sent.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"get", "/v0/projects"}, {"PATCH", "/v0/projects"}, {"GET", "/v0/../etc/passwd"}, {"GET", "/api/x"}}) {
    // The four cases differ in what is wrong: a method in lower case, a method that is not
    // accepted, a path that starts with /v0/ but climbs out of it, and a path outside /v0/. The
    // exact list of requests at the end shows that none of them reached the engine.
    EXPECT_EQ(harness.error_of("engine_request", {{"method", method}, {"path", path}}),
              "The workspace only connects to this computer.")
        << method << " " << path;
  }
  // The program ends before the record is read, so no late request can be missing from the
  // comparison.
  EXPECT_EQ(harness.exit(), 0);

  const std::string token = "Authorization: Bearer tok_abc123\r\n";
  EXPECT_EQ(without_health(engine.requests()),
            (std::vector<std::string>{
                head("GET /v0/projects HTTP/1.1", port, token + "Content-Length: 0\r\n\r\n"),
                head("POST /v0/tasks HTTP/1.1", port,
                     token + "Content-Type: application/json\r\nContent-Length: 21\r\n\r\n{\"n\":2,\"title\":\"Fix\"}"),
                head("DELETE /v0/tasks/t1 HTTP/1.1", port, token + "Content-Length: 0\r\n\r\n"),
                head("GET /v0/approvals?status=pending HTTP/1.1", port, token + "Content-Length: 0\r\n\r\n"),
            }));
}

// The bearer comes from the call, and no api.token is written here, so the command cannot depend
// on that file. The reply's event stream comes back as raw text, not parsed, with its content type
// and session id beside it.
TEST(EngineBridge, McpMessagesGoOutUnchangedWithTheCallersToken) {
  corvandel::testing::TempDir dir;
  const std::string events = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n";
  // The lambda holds `events` by reference, so the string is declared before the engine and
  // outlives it. The reply has no Content-Length: its body ends where the connection closes.
  LoopbackEngine engine([&](const std::string& request) {
    return corvandel::testing::health_or(request, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                                  "Mcp-Session-Id: s-2\r\nConnection: close\r\n\r\n" + events);
  });
  EngineHarness harness(dir.path(), {{"CORVANDEL_API_PORT", std::to_string(engine.port())}});
  // A string rather than a json object: parsing and dumping it would sort the keys to id, jsonrpc,
  // method, and the bytes would no longer be the caller's.
  const std::string message = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // The request carries session s-1 and the reply names s-2, so the result shows that session_id
  // is taken from the reply's header and not echoed from the call.
  EXPECT_EQ(harness.result_of("engine_mcp", {{"bearer", "cvjt_Session-1"},
                                             {"body", message},
                                             {"sessionId", "s-1"},
                                             {"protocolVersion", "2025-06-18"}}),
            (json{{"status", 200}, {"body", events}, {"content_type", "text/event-stream"}, {"session_id", "s-2"}}));
  // Five characters after cvjt_ are refused, while the eight of cvjt_abcdefgh in the next test get
  // as far as the connection.
  EXPECT_EQ(harness.error_of("engine_mcp", {{"bearer", "cvjt_short"}, {"body", message}}),
            "This call cannot reach the workspace.");
  // An empty session id is refused, not treated as absent; leaving sessionId out altogether is
  // allowed, as the next test does.
  EXPECT_EQ(harness.error_of("engine_mcp", {{"bearer", "cvjt_Session-1"}, {"body", message}, {"sessionId", ""}}),
            "This call cannot reach the workspace.");
  EXPECT_EQ(harness.exit(), 0);

  // One request in the list for three calls: the two refused ones sent nothing.
  EXPECT_EQ(without_health(engine.requests()),
            std::vector<std::string>{"POST /v0/mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(engine.port()) +
                                     "\r\nAuthorization: Bearer cvjt_Session-1\r\nContent-Type: application/json\r\n"
                                     "Accept: application/json, text/event-stream\r\nConnection: close\r\n"
                                     "Mcp-Session-Id: s-1\r\nMCP-Protocol-Version: 2025-06-18\r\n"
                                     "Content-Length: " + std::to_string(message.size()) + "\r\n\r\n" + message});
}

TEST(EngineBridge, WithoutATokenOrAnEngineTheCommandsSaySo) {
  corvandel::testing::TempDir dir;
  // Nothing in this test listens on the port, so the first error below, which speaks of setup and
  // not of the connection, shows that the token is looked for first.
  const std::string port = std::to_string(corvandel::testing::free_port());
  EngineHarness harness(dir.path(), {{"CORVANDEL_API_PORT", port}});
  EXPECT_EQ(harness.error_of("engine_request", {{"method", "GET"}, {"path", "/v0/projects"}}),
            "Corvandel is still setting up on this computer. Try again in a moment.");
  // Written while the program runs: the next request finds it, so a missing token is not
  // remembered from the start.
  corvandel::testing::write_file(dir / "home/api.token", "tok_abc123", 0600);
  EXPECT_EQ(harness.error_of("engine_request", {{"method", "GET"}, {"path", "/v0/projects"}}),
            "Could not reach Corvandel on this computer.");
  EXPECT_EQ(harness.error_of("engine_mcp", {{"bearer", "cvjt_abcdefgh"}, {"body", "{}"}}),
            "Could not reach Corvandel on this computer.");
  // No sidecar beside the harness, and none named: a build folder's
  // program says where it looked and how to point it at the engine.
  EXPECT_EQ(harness.error_of("engine_start", json::object()),
            "Corvandel's engine is not at " + (fs::path(CORVANDEL_HARNESS_BINARY).parent_path() / "corvandel").string() +
                ". Build corvandel beside this program, or set CORVANDEL_CLI to the engine's absolute path.");
  EXPECT_EQ(harness.exit(), 0);
}

TEST(EngineBridge, SetupStartsTheSidecarAndExitKillsIt) {
  corvandel::testing::TempDir dir;
  const std::uint16_t port = corvandel::testing::free_port();
  const fs::path sidecar = dir / "corvandel";
  // exec keeps the shell's process id, so the number in `pid` is the engine's own. It is written
  // before `argv`, so once `argv` exists the pid has been recorded.
  corvandel::testing::write_script(sidecar, "echo $$ > '" + (dir / "pid").string() + "'\nprintf '%s\\n' \"$@\" > '" +
                                                (dir / "argv").string() + "'\nexec '" CORVANDEL_ENGINE_PEER
                                                "' \"$CORVANDEL_API_PORT\"\n");
  EngineHarness harness(dir.path(),
                        {{"CORVANDEL_API_PORT", std::to_string(port)}, {"CORVANDEL_CLI", sidecar.string()}});
  // No command has been sent yet, so the script can only have been started by the setup hook.
  corvandel::testing::wait_until([&] { return fs::exists(dir / "argv"); });
  // Waits for the start thread's engine, or finds it healthy.
  EXPECT_EQ(harness.result_of("engine_start", json::object()), nullptr);
  // The shell creates `argv` before printf fills it. Reading it after engine_start has returned
  // means the peer has already replaced the shell, so the file is complete. One line means one
  // argument.
  EXPECT_EQ(corvandel::testing::read_file(dir / "argv"), "api\n");
  pid_t engine = std::stoi(corvandel::testing::read_file(dir / "pid"));
  EXPECT_TRUE(corvandel::testing::process_alive(engine));

  EXPECT_EQ(harness.exit(), 0);
  // Checked without waiting: the engine has to be gone by the time the program has exited.
  EXPECT_FALSE(corvandel::testing::process_alive(engine));
}

// A stopped engine takes the connection but answers nothing, not even its
// health: a request names it within seconds instead of waiting out its
// time, and goes through once the engine goes on.
TEST(EngineBridge, RequestsNameAStoppedEngineAndGoThroughOnceItGoesOn) {
  corvandel::testing::TempDir dir;
  const std::uint16_t port = corvandel::testing::free_port();
  const fs::path sidecar = dir / "corvandel";
  corvandel::testing::write_script(
      sidecar, "echo $$ > '" + (dir / "pid").string() + "'\nexec '" CORVANDEL_SIDECAR_BINARY "' \"$@\"\n");
  EngineHarness harness(dir.path(),
                        {{"CORVANDEL_API_PORT", std::to_string(port)}, {"CORVANDEL_CLI", sidecar.string()}});
  // ASSERT, because the pid file read next exists only if the script ran.
  ASSERT_EQ(harness.result_of("engine_start", json::object()), nullptr);
  const pid_t engine = std::stoi(corvandel::testing::read_file(dir / "pid"));
  const json projects = {{"method", "GET"}, {"path", "/v0/projects"}};
  {
    // The engine stays stopped for this block alone; the request that must go through comes after
    // its end.
    corvandel::testing::StoppedProcess stopped(engine);
    const std::string silent = "Corvandel's engine on port " + std::to_string(port) +
                               " does not answer (it may be stopped). End it, then try again.";
    EXPECT_EQ(harness.error_of("engine_request", projects), silent);
    EXPECT_EQ(harness.error_of("engine_mcp", {{"bearer", "cvjt_abcdefgh"}, {"body", "{}"}}), silent);
  }
  EXPECT_EQ(harness.result_of("engine_request", projects)["status"], 200);
  EXPECT_EQ(harness.exit(), 0);
}

// SIGTERM and SIGINT quit as Quit does: the exit sequence kills the
// engine and removes the control socket; a program killed outright takes
// its engine with it all the same.
TEST(EngineBridge, TheEngineEndsWithTheProgramHoweverItEnds) {
  // Each signal gets its own folders, port and program, so nothing left by one round can satisfy
  // the next.
  for (int signal : {SIGTERM, SIGINT, SIGKILL}) {
    corvandel::testing::TempDir dir;
    const std::uint16_t port = corvandel::testing::free_port();
    const fs::path sidecar = dir / "corvandel";
    corvandel::testing::write_script(sidecar, "echo $$ > '" + (dir / "pid").string() + "'\nexec '" CORVANDEL_ENGINE_PEER
                                                  "' \"$CORVANDEL_API_PORT\"\n");
    EngineHarness harness(dir.path(),
                          {{"CORVANDEL_API_PORT", std::to_string(port)}, {"CORVANDEL_CLI", sidecar.string()}});
    ASSERT_EQ(harness.result_of("engine_start", json::object()), nullptr) << signal;
    const pid_t engine = std::stoi(corvandel::testing::read_file(dir / "pid"));
    ASSERT_TRUE(corvandel::testing::process_alive(engine)) << signal;
    const fs::path control_socket = dir / "home" / "control.sock";
    const fs::path control_token = dir / "home" / "control.token";
    // Both files must be there first, or finding them gone later would prove nothing.
    ASSERT_TRUE(fs::exists(control_socket) && fs::exists(control_token)) << signal;

    // SIGKILL cannot be caught, so no exit sequence runs and -1 stands for the missing exit code;
    // the other two signals end in a normal exit with 0.
    EXPECT_EQ(harness.end_with(signal), signal == SIGKILL ? -1 : 0) << signal;
    // Waits rather than checking at once: a program that was killed cannot see its engine out, so
    // the engine may end a moment later.
    corvandel::testing::wait_until_dead(engine);
    // Quitting removes the control socket and its token; a kill leaves them
    // for the next start to replace.
    if (signal != SIGKILL) {
      // symlink_status does not follow links, so even a dangling link left at this path would
      // count as still there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(control_socket))) << signal;
      EXPECT_FALSE(fs::exists(control_token)) << signal;
    }
  }
}

// The real engine program, started by the setup hook, serves the project
// the harness opened, behind the token it wrote.
TEST(EngineBridge, TheRealEngineStartedAtSetupListsTheHarnessProject) {
  corvandel::testing::TempDir dir;
  const std::uint16_t port = corvandel::testing::free_port();
  EngineHarness harness(dir.path(),
                        {{"CORVANDEL_API_PORT", std::to_string(port)}, {"CORVANDEL_CLI", CORVANDEL_SIDECAR_BINARY}});
  EXPECT_EQ(harness.result_of("engine_start", json::object()), nullptr);
  json reply = harness.result_of("engine_request", {{"method", "GET"}, {"path", "/v0/projects"}, {"body", nullptr}});
  ASSERT_EQ(reply["status"], 200) << reply.dump();
  std::vector<std::string> paths;
  // A project without a path becomes an empty string, so it shows up as a difference in the
  // comparison instead of throwing.
  for (const json& project : reply["body"]["projects"]) paths.push_back(project.value("path", ""));
  // Compared with the canonical path, since the temporary folder may itself be reached through a
  // symlink. The whole list is compared, so an extra project fails too.
  EXPECT_EQ(paths, std::vector<std::string>{fs::canonical(dir / "project").string()}) << reply.dump();
  EXPECT_EQ(harness.exit(), 0);
}

}  // namespace
