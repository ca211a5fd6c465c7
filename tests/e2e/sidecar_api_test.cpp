// The command-line program `corvandel` as the desktop meets it: the real
// `corvandel api` on a free loopback port with private home folders,
// spoken to over plain HTTP/1.1; the stand-in `maint run`; and command
// lines it does not know.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/maint_tools/runner.h"
#include "core/base/process_group/process_group.h"
#include "core/base/util/digest.h"
#include "core/base/util/process.h"
#include "core/base/util/text.h"
#include "core/base/util/unix_socket.h"
#include "core/control/protocol/protocol.h"
#include "core/control/server/server.h"
#include "core/jobs/store/store.h"
#include "core/spend/cost_cap/cost_cap.h"
#include "core/work/v0/feed.h"
#include "core/work/v0/project_id.h"
#include "tests/e2e/sidecar_engine.h"
#include "tests/support/line_program.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace util = corvandel::util;
using corvandel::testing::read_file;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::wait_until;
using corvandel::testing::write_file;
using corvandel::testing::sidecar_e2e::Answer;
using corvandel::testing::sidecar_e2e::bearer;
using corvandel::testing::sidecar_e2e::exchange;
using corvandel::testing::sidecar_e2e::expect_error_shape;
using corvandel::testing::sidecar_e2e::Headers;
using corvandel::testing::sidecar_e2e::Program;
using nlohmann::json;

using SidecarApi = corvandel::testing::sidecar_e2e::SidecarEngine;

// A path that does not exist appears twice in the table: without the token it gets 401, with it
// 404. The token is thus checked before the path is looked up, and a caller without it cannot find
// out which routes exist.
TEST_F(SidecarApi, HealthIsOpenEveryOtherRouteWantsTheTokenAndNoAnswerInvitesOtherOrigins) {
  EXPECT_EQ(token.size(), 43u) << token;
  // Equality rather than a bit test: the mode must be 0600, so one extra group or other bit fails
  // the test, as would a missing owner bit. The mask leaves set-id and sticky bits out of the
  // comparison.
  EXPECT_EQ(fs::status(token_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    std::string method;
    std::string path;
    Headers headers;
    int status;
    std::string code;  // of the error body; empty for a success
  };
  // HTTP takes the name of an authorization scheme in either case, so this header must be
  // accepted, while the token after it has to match to the last character: the row with one "x"
  // added is refused.
  const std::string lower_case_scheme = "bearer " + token;
  const std::vector<Case> cases = {
      {"GET", "/v0/health", {}, 200, ""},
      {"GET", "/v0/health", bearer("wrong"), 200, ""},
      {"GET", "/v0/projects", {}, 401, "unauthorized"},
      {"GET", "/v0/projects", bearer("wrong"), 401, "unauthorized"},
      {"GET", "/v0/projects", bearer(token + "x"), 401, "unauthorized"},
      {"GET", "/v0/projects", {{"Authorization", token}}, 401, "unauthorized"},
      {"GET", "/v0/nothing-here", {}, 401, "unauthorized"},
      {"GET", "/v0/projects", {{"Authorization", lower_case_scheme}}, 200, ""},
      {"GET", "/v0/workspace", bearer(token), 200, ""},
      {"GET", "/v0/spend", bearer(token), 200, ""},
      {"GET", "/v0/nothing-here", bearer(token), 404, "not_found"},
      {"GET", "/v0/projects/" + project_id + "/stream/more", bearer(token), 404, "not_found"},
      {"DELETE", "/v0/projects", bearer(token), 405, "not_allowed"},
      {"POST", "/v0/health", bearer(token), 405, "not_allowed"},
      {"GET", "/v0/dots", bearer(token), 200, ""},
      {"POST", "/v0/dots/hermes/sign-in", bearer(token), 404, "not_found"},
      {"GET", "/v0/projects/" + project_id + "/tasks", bearer(token), 200, ""},
      {"POST", "/v0/tasks/t1/run", bearer(token), 404, "not_found"},
      // Approvals wait in the window, which is not running here.
      {"GET", "/v0/approvals?status=pending", bearer(token), 503, "unavailable"},
      {"GET", "/v0/dots", {}, 401, "unauthorized"},
      {"OPTIONS", "/v0/projects", {{"Origin", "http://example.test"}, {"Access-Control-Request-Method", "GET"}},
       401, "unauthorized"},
  };
  for (const Case& c : cases) {
    const std::string context = c.method + " " + c.path;
    Answer answer = exchange(port, c.method, c.path, c.headers);
    EXPECT_EQ(answer.status, c.status) << context << ": " << answer.body;
    // An empty code marks a success, where the body need only be a JSON object. A refusal must
    // carry its code in the common error shape as well as the right status, since 401, 404, 405
    // and 503 are told apart by both.
    if (c.code.empty()) {
      EXPECT_TRUE(answer.body_json().is_object()) << context;
    } else {
      expect_error_shape(answer, c.code, context);
    }
    // Refusals are searched too, because a browser applies these headers to error answers as well.
    // The OPTIONS row is a preflight, which browsers send without the token; its 401 with no
    // allowing header stops the real request. The prefix is compared case-sensitively, so names
    // have to arrive here in lower case.
    for (const auto& [name, value] : answer.headers) {
      EXPECT_FALSE(name.starts_with("access-control-")) << context << ": " << name << ": " << value;
    }
  }
  // The whole body is compared, not just the field: this route answers callers without a token, so
  // anything added to it would be open to them too and fails here.
  EXPECT_EQ(exchange(port, "GET", "/v0/health").body_json(), json({{"ok", true}}));
  EXPECT_EQ(get("/v0/approvals?status=pending").body_json()["error"]["message"],
            "The Corvandel window is not open; approvals wait there.");
}

// A desktop that holds the control socket but does not answer (stopped,
// say) is named to the phone, not taken for a window that is not open.
TEST_F(SidecarApi, ApprovalsNameADesktopThatDoesNotAnswer) {
  // The socket listens but nobody accepts. The kernel still completes a connection from the
  // backlog, so the engine connects and then waits for an answer that does not come, unlike the
  // missing socket of the test above. The listener has to stay in scope until the request is done.
  auto silent = corvandel::util::unix_socket::listen_at(home / "control.sock");
  ASSERT_TRUE(silent) << silent.error().full_message();
  write_file(home / "control.token", std::string(64, 'a'));
  const Answer listed = get("/v0/approvals?status=pending");
  EXPECT_EQ(listed.status, 503);
  expect_error_shape(listed, "unavailable", "a silent desktop");
  // This test process holds the listening socket, so its own process id is the one the message has
  // to name.
  EXPECT_EQ(listed.body_json()["error"]["message"],
            "Corvandel's desktop app (process " + std::to_string(::getpid()) +
                ") does not answer (it may be stopped). End it, then open the desktop app and try again");
}

TEST_F(SidecarApi, ServesTheRecentProjectsTheirSpendAndTheirFeeds) {
  // Read before the cost is recorded. If the engine later reports this same day, the cost was
  // booked on it as well, because it was recorded between the two readings.
  std::string day = corvandel::cost_cap::today();
  ASSERT_TRUE(corvandel::cost_cap::record_session_cost(project, "s1", 1.25));
  // The append calls below are given no folder, so the variable has to point this process at the
  // engine's home first; otherwise the events would not reach the feed that the engine serves.
  ScopedEnv engine_home("CORVANDEL_HOME", home.string());
  auto first = corvandel::v0::feed::append(project_id, "approval", json::object());
  auto second = corvandel::v0::feed::append(project_id, "moved", json::object());
  ASSERT_TRUE(first && second);

  json projects = get("/v0/projects").body_json();
  // Fatal on a wrong count, because the next line takes element 0 and the checks after it would
  // read an entry that is not there.
  ASSERT_EQ(projects["projects"].size(), 1u) << projects;
  const json& listed = projects["projects"][0];
  EXPECT_EQ(listed["id"], project_id);
  EXPECT_EQ(listed["name"], "alpha");
  EXPECT_EQ(listed["path"], project.string());
  EXPECT_EQ(listed["available"], true);

  json workspace = get("/v0/workspace").body_json();
  EXPECT_EQ(workspace["counts"]["projects"], 1);
  EXPECT_TRUE(workspace["version"].is_string());

  json spend = get("/v0/spend").body_json();
  EXPECT_EQ(spend["caps"], json({{"session_usd", 15.0}, {"day_usd", 40.0}}));
  if (spend["day"] == day) {  // unless midnight came in between
    EXPECT_DOUBLE_EQ(spend["today_usd"].get<double>(), 1.25);
    EXPECT_EQ(spend["projects"][0]["id"], project_id);
  }

  const std::string stream = "/v0/projects/" + project_id + "/stream";
  json all = get(stream).body_json();
  ASSERT_EQ(all["events"].size(), 2u) << all;
  EXPECT_EQ(all["events"][0]["kind"], "approval");
  // The position is exclusive: with two events stored and the first one's id passed, just the
  // second comes back. A client can therefore pass the last id it has seen and miss nothing and
  // get nothing twice.
  json rest = get(stream + "?after=" + std::to_string((*first)["id"].get<std::uint64_t>())).body_json();
  ASSERT_EQ(rest["events"].size(), 1u) << rest;
  EXPECT_EQ(rest["events"][0]["id"], (*second)["id"]);
  // An unknown project is an error and not an empty feed, so a client can tell a wrong id from a
  // project in which nothing has happened yet.
  Answer unknown = get("/v0/projects/" + std::string(22, 'A') + "/stream");
  EXPECT_EQ(unknown.status, 404);
  expect_error_shape(unknown, "not_found", "stream of an unknown project");
}

// The window and the engine both read the recent projects: a file that
// does not read, or a folder at its path (left by a `sudo` run, say), is
// kept as it was under another name and every route answers with the list
// started again.
TEST_F(SidecarApi, ADamagedRecentProjectsFileIsSetAsideAndEveryRouteAnswers) {
  const fs::path file = tmp / "data/dev.corvandel.terminal/recent-projects.json";
  // Both cases write this same text, in one as the file and in the other inside the folder, so a
  // single comparison at the end shows that the content came through untouched.
  const std::string damaged = "{\"projects\": [ not json";
  struct Case {
    std::string name;
    std::function<void()> make;
    fs::path kept;  // what the set-aside copy holds, relative to it
  };
  // The second case needs the path itself to become a folder, which works only if the first round
  // left no file there: the damaged file has to be moved away, not copied.
  const std::vector<Case> cases = {
      {"not json", [&] { write_file(file, damaged); }, ""},
      {"a folder", [&] { write_file(file / "inside", damaged); }, "inside"},
  };
  for (const Case& c : cases) {
    c.make();
    // The first request of a round meets the damage and the later ones meet what it left behind.
    // Asking for the projects a second time checks that the restarted list stays readable.
    for (const char* route : {"/v0/workspace", "/v0/projects", "/v0/spend", "/v0/projects"}) {
      Answer answer = get(route);
      EXPECT_EQ(answer.status, 200) << c.name << " " << route << ": " << answer.body;
    }
    EXPECT_EQ(get("/v0/projects").body_json()["projects"], json::array()) << c.name;
    // The project's folder is still on disk, but the list that knew its id was started again, so
    // the id is unknown and no token may be issued for it.
    Answer joined = post("/v0/join-tokens", json{{"project_id", project_id}}.dump(), bearer(token));
    EXPECT_EQ(joined.status, 404) << c.name << ": " << joined.body;
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      if (entry.path().filename().string().starts_with("recent-projects.json.corrupt-")) {
        // The empty case is kept apart because joining a path with an empty one appends a slash,
        // and a plain file cannot be opened under a name that ends in a slash.
        kept.push_back(read_file(c.kept.empty() ? entry.path() : entry.path() / c.kept));
        // Removed so that the next case counts its own copy alone; the copy may be a folder, hence
        // remove_all.
        fs::remove_all(entry.path());
      }
    }
    // One element means one copy: six requests were made in this round, and those after the first
    // must not have set anything aside again.
    EXPECT_EQ(kept, std::vector<std::string>{damaged}) << c.name;
  }
}

TEST_F(SidecarApi, AJoinTokenIsShownOnceKeptAsADigestAndOpensAnMcpSession) {
  Answer issued = post("/v0/join-tokens", json{{"project_id", project_id}}.dump(), bearer(token));
  ASSERT_EQ(issued.status, 200) << issued.body;
  const std::string join_token = issued.body_json()["token"];
  EXPECT_TRUE(join_token.starts_with("cvjt_")) << join_token;
  EXPECT_TRUE(corvandel::v0::is_path_id(join_token)) << join_token;
  EXPECT_EQ(issued.body_json()["project_id"], project_id);
  EXPECT_TRUE(issued.body_json()["expires_at"].is_string());
  std::string stored = read_file(home / "engine/join-tokens.json");
  // The first five characters are the fixed prefix "cvjt_". Searching for the rest also catches a
  // file that holds the secret with its prefix cut off. The digest looked for next is taken over
  // the whole token, prefix included.
  EXPECT_EQ(stored.find(join_token.substr(5)), std::string::npos) << "only its digest is kept";
  EXPECT_NE(stored.find(util::sha256_hex(join_token)), std::string::npos) << stored;

  const json initialize = {{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "initialize"},
                           {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}}}};
  Answer opened = mcp(join_token, initialize);
  ASSERT_EQ(opened.status, 200) << opened.body;
  auto session = opened.header("mcp-session-id");
  ASSERT_TRUE(session && !session->empty());
  EXPECT_EQ(opened.body_json()["result"]["protocolVersion"], "2025-06-18");
  // A second initialize with the same token must open another session and leave the first one
  // working, since every call below that needs a session goes on using the first.
  EXPECT_NE(mcp(join_token, initialize).header("mcp-session-id"), session) << "every session is fresh";

  // A message without an id is a notification in JSON-RPC and has no reply, so success shows as
  // 202 instead of a result.
  EXPECT_EQ(mcp(join_token, {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, session).status, 202);
  Answer tools = mcp(join_token, {{"jsonrpc", "2.0"}, {"id", "t"}, {"method", "tools/list"}}, session);
  EXPECT_EQ(tools.status, 200);
  EXPECT_EQ(tools.body_json()["id"], "t");
  // An exact count, so adding or removing a tool means changing this number too.
  EXPECT_EQ(tools.body_json()["result"]["tools"].size(), 34u) << "the tools of corvandel mcp";
  // The same program speaking MCP over its standard input and output, one message a line. It
  // serves as the reference for the HTTP answers and runs in the environment the test gives its
  // engines.
  corvandel::testing::LineProgram stdio(CORVANDEL_SIDECAR_BINARY, {"mcp"}, environment());
  // The id is echoed in the answer, so these values try a number, plain text, and text with a
  // non-ASCII letter, quotes, a newline and a control character. Comparing bytes instead of parsed
  // JSON also catches a difference in escaping or key order. dump() escapes the newline, so the
  // message stays on one line.
  for (const json& id : {json(7), json("t"), json("\u00e9 \"quoted\"\n\u0001")}) {
    const json list = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}};
    stdio.send(list.dump());
    EXPECT_EQ(mcp(join_token, list, session).body, stdio.next_line()) << "the same bytes as corvandel mcp, id " << id;
  }
  EXPECT_EQ(stdio.finish(), 0);
  // Small messages are answered on the engine's event loop, large ones by
  // its workers: the same answers.
  for (const std::string method : {"ping", "tools/list", "tools/call", "resources/list"}) {
    // One set of parameters serves all four methods. Here "name" picks the tool for tools/call;
    // the point for the others is merely that both sizes carry the same fields.
    json small = {{"jsonrpc", "2.0"}, {"id", 5}, {"method", method}, {"params", {{"name", "list_projects"}}}};
    json large = small;
    // The padding adds 8192 bytes and changes nothing else. It has to stay above the size at which
    // the engine hands a message to its workers; below it, both requests would take the same way
    // and the comparison would prove nothing.
    large["params"]["padding"] = std::string(8 * 1024, 'x');
    Answer quick = mcp(join_token, small, session);
    // The HTTP status speaks for the transport alone. resources/list passes here with 200 although
    // its body is the JSON-RPC error -32601, method not found, as checked below.
    EXPECT_EQ(quick.status, 200) << method;
    EXPECT_EQ(quick.body, mcp(join_token, large, session).body) << method;
  }
  EXPECT_EQ(mcp(join_token, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}}, session).body_json()["result"],
            json::object());
  EXPECT_EQ(mcp(join_token, {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "resources/list"}}, session)
                .body_json()["error"]["code"],
            -32601);

  struct Refused {
    std::string name;
    std::string bearer_token;
    std::optional<std::string> session;
    int status;
    std::string code;
  };
  const std::string another = issue_join_token();
  // A bad token is refused with 401 even beside a valid session, so the token is judged first. A
  // session opened under another token answers exactly as an unknown one does, which keeps its
  // existence from the caller.
  for (const Refused& c : std::vector<Refused>{
           {"an unknown join token", "cvjt_" + std::string(43, 'A'), session, 401, "unauthorized"},
           {"a malformed join token", "cvjt_short", session, 401, "unauthorized"},
           {"the engine's own token", token, session, 401, "unauthorized"},
           {"no session", join_token, std::nullopt, 400, "invalid"},
           {"an unknown session", join_token, "unknown", 404, "not_found"},
           {"another token's session", another, session, 404, "not_found"},
       }) {
    Answer answer = mcp(c.bearer_token, {{"jsonrpc", "2.0"}, {"id", 4}, {"method", "ping"}}, c.session);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    expect_error_shape(answer, c.code, c.name);
  }
}

// An agent joined to the project, with the test answering for the desktop
// (each chat's project as the desktop reads it from the chat's record),
// and the engine run in the project's folder.
class JoinedAgent : public corvandel::testing::sidecar_e2e::SidecarEngine {
 protected:
  // The base class is complete by now, so project can be read, and googletest calls SetUp after
  // the constructor. The folder matters for the "relative" chat below: resolved against the
  // engine's working folder, its "." would name the joined project and let the chat through.
  JoinedAgent() { engine_folder = project; }

  // What one call of get_transcript answered: its text, and whether it was an error.
  std::pair<std::string, bool> transcript(const std::string& join_token, const std::string& session,
                                          const std::string& chat) {
    const json call = {{"jsonrpc", "2.0"},
                       {"id", 2},
                       {"method", "tools/call"},
                       {"params", {{"name", "get_transcript"}, {"arguments", {{"chat_id", chat}}}}}};
    const json result = mcp(join_token, call, session).body_json()["result"];
    // A missing isError counts as success, since MCP lets a tool leave the field out when nothing
    // went wrong.
    return {result["content"][0].value("text", ""), result.value("isError", false)};
  }
};

TEST_F(JoinedAgent, AJoinTokenReachesOnlyTheChatsOfItsProject) {
  namespace protocol = corvandel::control::protocol;
  // A chat whose record names no project is no project's.
  const std::map<std::string, std::string> chats = {
      {"ours", project.string()}, {"loose", ""}, {"relative", "."}, {"theirs", (tmp / "projects/beta").string()}};
  // The desktop's answers are produced while the test thread waits for the engine, so they run on
  // another thread and the list they fill needs a lock.
  std::mutex mutex;
  std::vector<std::string> transcripts_read;
  auto desktop = [&](protocol::Method method, const json& params, const std::stop_token&) -> protocol::CallResult {
    const std::string chat = params.value("chat_id", "");
    // The status call is answered for each of the four chats and not recorded. Whatever else the
    // engine asks is recorded as a read, so the list at the end shows whether it went past the
    // project check for a foreign chat. A chat outside the map would throw in at().
    if (method == protocol::Method::ChatStatus) return json{{"id", chat}, {"project", chats.at(chat)}};
    std::lock_guard lock(mutex);
    transcripts_read.push_back(chat);
    return json{{"chat_id", chat}, {"messages", json::array()}, {"untrusted", true}};
  };
  // Started in the engine's own home, where the engine looks for the desktop. It is declared after
  // the map, the mutex and the list that its handler refers to, so it is destroyed before them.
  auto server = corvandel::control::server::ControlServer::start(
      corvandel::control::paths::ControlPaths::in_dir(home), desktop);
  ASSERT_TRUE(server) << server.error().full_message();

  const std::string join_token = issue_join_token();
  const std::string session = open_session(join_token);
  EXPECT_EQ(transcript(join_token, session, "ours").second, false);
  for (const std::string chat : {"loose", "relative", "theirs"}) {
    // The refusal says that there is no such chat and gives no hint that it belongs to another
    // project.
    EXPECT_EQ(transcript(join_token, session, chat), std::make_pair("no chat " + chat, true)) << chat;
  }
  std::lock_guard lock(mutex);
  // Refusing the answer is not enough: the transcripts of the other three chats must not even have
  // been asked for.
  EXPECT_EQ(transcripts_read, std::vector<std::string>{"ours"});
}

TEST_F(SidecarApi, BadBodiesAreRefusedAndLoseNothingStored) {
  const std::string join_token = issue_join_token();
  // Taken after a token was issued, so the file has content to lose. Comparing with it at the end
  // catches a refused request that rewrote or emptied the file.
  const std::string stored = read_file(home / "engine/join-tokens.json");

  struct Case {
    std::string path;
    std::string body;
  };
  // The bodies are put together as text because a json object cannot hold a cut-off body or the
  // same key twice. The repeated key is refused even though both values are equal and valid.
  const std::string id_field = "{\"project_id\":";
  for (const Case& c : std::vector<Case>{
           {"/v0/join-tokens", ""},
           {"/v0/join-tokens", "{\"project_id\":"},
           {"/v0/join-tokens", "[\"" + project_id + "\"]"},
           {"/v0/join-tokens", "{}"},
           {"/v0/join-tokens", id_field + "7}"},
           {"/v0/join-tokens", id_field + "null}"},
           {"/v0/join-tokens", id_field + "\"../x\"}"},
           {"/v0/join-tokens", id_field + "\"" + project_id + "\",\"project_id\":\"" + project_id + "\"}"},
           {"/v0/mcp", "not json"},
           {"/v0/mcp", "[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]"},
           {"/v0/mcp", "{\"jsonrpc\":\"1.0\",\"id\":1,\"method\":\"ping\"}"},
           {"/v0/mcp", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":7}"},
       }) {
    // Each route takes its own kind of token. With the wrong one the answer would be 401, and the
    // body would not be what was judged.
    Headers headers = bearer(c.path == "/v0/mcp" ? join_token : token);
    Answer answer = post(c.path, c.body, headers);
    const std::string context = c.path + " " + c.body.substr(0, 60);
    EXPECT_EQ(answer.status, 400) << context << ": " << answer.body;
    expect_error_shape(answer, "invalid", context);
  }
  // The spaces alone are 262144 bytes, exactly 256 KiB, and the text around them takes the body
  // over it. The comma before the closing brace makes it invalid JSON as well, so 413 instead of
  // 400 shows that the size is judged before the content.
  Answer too_large = post("/v0/join-tokens", id_field + "\"" + project_id + "\"," + std::string(256 * 1024, ' ') + "}",
                          bearer(token));
  EXPECT_EQ(too_large.status, 413);
  expect_error_shape(too_large, "invalid", "a body over 256 KiB");
  Answer unknown = post("/v0/join-tokens", json{{"project_id", std::string(22, 'A')}}.dump(), bearer(token));
  EXPECT_EQ(unknown.status, 404);
  expect_error_shape(unknown, "not_found", "a join token for an unknown project");

  EXPECT_EQ(read_file(home / "engine/join-tokens.json"), stored);
  // The file is unchanged, and the engine's own view has to be as well: the token issued at the
  // start still opens a session.
  Answer still = mcp(join_token, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}});
  EXPECT_EQ(still.status, 200) << still.body;
}

TEST_F(SidecarApi, ASecondEngineOnTheSamePortFailsAndLeavesTheFirstOnesToken) {
  // This engine shares the home as well as the port, yet the error expected below is about the
  // port. The port is therefore tried before the home is claimed, and the token is written after
  // both.
  Program second({"api"}, environment());
  // An engine that bound the port too would replace the token.
  wait_until([&] { return second.exited() || util::trim(read_file(token_path)) != token; });
  ASSERT_EQ(util::trim(read_file(token_path)), token);
  auto [err, code] = second.finish();
  EXPECT_EQ(code, 1) << err;
  EXPECT_NE(err.find("cannot listen on 127.0.0.1 port " + std::to_string(port)), std::string::npos) << err;
  EXPECT_EQ(get("/v0/projects").status, 200);
}

TEST_F(SidecarApi, ASecondEngineOnTheSameHomeRefusesWhileTheFirstServesAndItsFolderIsPrivate) {
  // This local hides the fixture's member of the same name, which is the folder the engine runs
  // in; here it is the engine's private folder inside the home.
  const fs::path engine_folder = home / "engine";
  EXPECT_EQ(fs::status(engine_folder).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::uint16_t other_port = corvandel::testing::free_port();
  Headers on_other_port = environment();
  // Only the port differs from the first engine's environment, so a refusal can come from nothing
  // but the shared home. The loop changes an existing entry and would not add a missing one.
  for (auto& [name, value] : on_other_port) {
    if (name == "CORVANDEL_API_PORT") value = std::to_string(other_port);
  }
  {
    Program second({"api"}, on_other_port);
    // An engine that started would replace the token.
    wait_until([&] { return second.exited() || util::trim(read_file(token_path)) != token; });
    ASSERT_EQ(util::trim(read_file(token_path)), token);
    auto [err, code] = second.finish();
    EXPECT_EQ(code, 1) << err;
    EXPECT_NE(err.find("another engine already serves " + home.string()), std::string::npos) << err;
  }
  // A caller that reads the token now is served by the first engine.
  EXPECT_EQ(exchange(port, "GET", "/v0/projects", bearer(std::string(util::trim(read_file(token_path))))).status, 200);

  // Once it is gone, an engine starts there, and narrows a folder left wider.
  engine->stop();
  fs::permissions(engine_folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  Program next({"api"}, on_other_port);
  wait_until([&] { return next.exited() || util::trim(read_file(token_path)) != token; });
  const std::string next_token(util::trim(read_file(token_path)));
  // The streamed part is evaluated only when the assertion fails, so a running engine is not ended
  // here; on failure it shows the error output of the one that exited.
  ASSERT_NE(next_token, token) << next.finish().first;
  EXPECT_EQ(exchange(other_port, "GET", "/v0/projects", bearer(next_token)).status, 200);
  EXPECT_EQ(fs::status(engine_folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(SidecarRoles, UnknownCommandLinesExitWithStatus2) {
  TempDir tmp;
  const std::string usage = "usage: corvandel api | mcp";
  // Several rows are a known command with something missing or added. An extra argument must be
  // refused before the role starts: "api extra" may not become a running engine.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"nonsense"}, {"api", "extra"}, {"maint"}, {"mcp", "--client", "claude-code"}, {"remote"},
           {"remote", "helper", "extra"}}) {
    Program program(args, {{"CORVANDEL_HOME", (tmp / "home").string()}, {"HOME", tmp.path().string()}});
    auto [err, code] = program.finish();
    const std::string context = args.empty() ? "(no arguments)" : args.back();
    EXPECT_EQ(code, 2) << context;
    EXPECT_TRUE(err.starts_with(usage)) << context << ": " << err;
  }
  // The home was not created by the test, so its absence shows that not even an empty folder was
  // made on the way to the usage text.
  EXPECT_FALSE(fs::exists(tmp / "home")) << "an unknown command line writes nothing";
}

// A code of -1 stands for a run that could not be collected. No test expects it, so such a run
// fails the comparison of the exit code.
struct CliRun {
  std::string out, err;
  int code = -1;
};

CliRun run_cli(const std::vector<std::string>& args, const TempDir& tmp) {
  util::Command command(CORVANDEL_SIDECAR_BINARY);
  command.args(args).stdin_mode(util::Stdio::Null).stdout_mode(util::Stdio::Piped).stderr_mode(util::Stdio::Piped);
  command.env("CORVANDEL_HOME", (tmp / "home").string()).env("HOME", tmp.path().string());
  namespace bounded = corvandel::process_group::bounded;
  // Both pipes are collected under a time limit, so a program that hangs turns into a failed test
  // and does not block the run. Nothing limits the amount of output. Standard input is null, so
  // the program cannot wait for typing.
  auto collected = bounded::collect(util::spawn(command).value(), corvandel::testing::kUnhurried, bounded::kNoLimit);
  if (!collected) return {};
  return {collected->out, collected->err, util::exit_code(collected->status)};
}

TEST(SidecarRoles, MaintRunShowsItsOptionsChecksItsArgumentsAndSaysRunsAreNotPartOfThisBuild) {
  TempDir tmp;
  const CliRun help = run_cli({"maint", "run", "--help"}, tmp);
  EXPECT_EQ(help.code, 0) << help.err;
  for (const char* option : {"--repo", "--label", "--issue", "--job-id", "--json", "--provider-order"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option << " in " << help.out;
  }

  // Every required option is here once. The cases below are this list with something added or
  // taken out, so each refusal has a single cause.
  const std::vector<std::string> valid = {"maint",   "run", "--repo",   "octo/widgets",         "--label", "maintenance",
                                          "--issue", "7",   "--job-id", "job-0123456789abcdef", "--json"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = valid;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // The valid arguments without `option` (and its value), then `instead`.
  auto without = [&](const std::string& option, std::vector<std::string> instead = {}) {
    // For example, without("--repo", {"--repo", "octo"}) drops "--repo" and "octo/widgets" and
    // appends the new pair after "--json". The order of options therefore changes too, and must
    // not matter.
    std::vector<std::string> args;
    for (std::size_t i = 0; i < valid.size(); ++i) {
      if (valid[i] != option) {
        args.push_back(valid[i]);
      } else if (option != "--json") {
        ++i;  // its value goes too
      }
    }
    args.insert(args.end(), instead.begin(), instead.end());
    return args;
  };
  const std::string not_here = "corvandel maint run: maintenance runs are not part of this build\n";
  auto refused = [](const std::string& problem) {
    return "corvandel maint run: " + problem + "; see corvandel maint run --help\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // An empty provider order is accepted as if none were given, while an empty label counts as a
  // missing one. A space after the comma is refused and not trimmed, and "--job" is not taken as
  // short for "--job-id".
  const std::vector<Case> cases = {
      {valid, not_here},
      {with({"--provider-order", "claude,codex"}), not_here},
      {with({"--provider-order", ""}), not_here},
      {without("--repo"), refused("--repo is required")},
      {without("--label", {"--label", ""}), refused("--label is required")},
      {without("--json"), refused("--json is required")},
      {without("--repo", {"--repo", "octo"}), refused("--repo needs the form owner/name")},
      {without("--repo", {"--repo", "octo/widgets/extra"}), refused("--repo needs the form owner/name")},
      {without("--issue", {"--issue", "seven"}), refused("--issue needs a whole number")},
      {without("--issue", {"--issue", "-7"}), refused("--issue needs a whole number")},
      {with({"--provider-order", "claude,,codex"}), refused("--provider-order needs provider names joined by \",\"")},
      {with({"--provider-order", "claude, codex"}), refused("--provider-order needs provider names joined by \",\"")},
      {with({"--provider-order"}), refused("--provider-order needs a value")},
      {with({"--json"}), refused("--json is given twice")},
      {with({"--issue", "8"}), refused("--issue is given twice")},
      {with({"--job", "j1"}), refused("unknown argument \"--job\"")},
  };
  for (const Case& c : cases) {
    const CliRun ran = run_cli(c.args, tmp);
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    EXPECT_EQ(ran.code, 2) << shown;
    EXPECT_EQ(ran.err, c.err) << shown;
    EXPECT_EQ(ran.out, "") << shown;
  }
  EXPECT_FALSE(fs::exists(tmp / "home")) << "the stand-in writes nothing";
}

TEST(SidecarRoles, TheDesktopFailsAJobOfTheStandInsMaintRunWithItsLine) {
  namespace runner = corvandel::mcp_server::maint_tools::runner;
  namespace jobs = corvandel::jobs;
  TempDir tmp;
  auto job_store = jobs::store::JobStore::open(tmp / "home").value();
  jobs::model::NewJob asked;
  asked.tenant_id = "local";
  asked.owner = "alice";
  asked.repository = "octo/widgets";
  asked.repository_id = 12;
  asked.issue_number = 7;
  // The job has to exist before the runner starts: its id goes into the runner's arguments, and
  // the failure is later recorded on it.
  const std::string id = job_store.create_or_get(asked, jobs::now_ms()).value().job.job_id;
  corvandel::mcp_server::maint_tools::EngineConfig config;
  config.home = tmp / "home";
  config.corvandel = fs::path(CORVANDEL_SIDECAR_BINARY);
  // The repository, issue number and tenant repeat those of the stored job. "started" says that
  // the process was launched, not that the job will succeed; the failure comes later, once the
  // program has exited.
  const json answer = runner::start(config, {"octo/widgets", "maintenance", id, "local", 7, std::nullopt});
  EXPECT_EQ(answer["started"], true) << answer.dump();
  wait_until([&] { return job_store.get("local", id).value()->state == jobs::state::JobState::Failed; });
  // Waits for the background work of the runner to end before the store and the temporary folder
  // are destroyed at the end of the test.
  runner::wait_for_reapers();
  // The detail joins the exit status with the line the program wrote to standard error, without
  // its newline. That line is the one the test above expects for valid arguments, so the two texts
  // have to change together.
  EXPECT_EQ(job_store.get("local", id).value()->failure->detail,
            "the runner exited with 2 before it started the job: corvandel maint run: maintenance runs are not part "
            "of this build");
}

}  // namespace
