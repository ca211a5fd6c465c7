/*
 * These tests run connection checks against a scripted Python server and judge them twice: by the
 * result the check returns, and by the log the server writes of its start and of each line it
 * received. The log is the only channel back from the child process, so an empty one is the
 * evidence that nothing was started. One fixture passes entries built in memory straight to `run`,
 * which lets a test set the hooks and the target of a request. The other writes provider
 * configuration files under a temporary home and project and goes through source lookup, revision
 * and name before anything runs. A refusal arrives either as an error or as a result with its own
 * status, and the tests keep the two apart.
 */
#include "core/connections/check/check.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/util/env.h"
#include "core/base/util/paths.h"
#include "core/connections/check/configured.h"
#include "core/connections/sources/sources.h"
#include "tests/support/test_support.h"

namespace corvandel::connections::check {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string fixture() { return (corvandel::testing::fixtures_dir() / "mcp" / "fake_server.py").string(); }

// The system's interpreter first: a version manager's shim is slow to
// start and needs more of PATH than a server is given.
std::string python() {
  auto found = util::search_path_list("python3", "/usr/bin:/usr/local/bin:" + util::env_var("PATH").value_or(""));
  // The caller's PATH comes last in the search, so it counts only when neither system directory
  // has the interpreter. If nothing is found, the bare name leaves the lookup to whoever starts
  // it.
  return found ? found->string() : "python3";
}

// The fake server's log: its start record, then each line it received.
struct ServerLog {
  std::filesystem::path path;

  // Reads the file afresh on each call, so a test can poll it while the server is still writing. A
  // file that does not exist gives an empty list, the same as a server that never started.
  std::vector<json> records() const {
    std::vector<json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      // With exceptions turned off, a line caught half written parses to a discarded value and is
      // skipped; a later call sees it whole.
      if (auto record = json::parse(line, nullptr, false); !record.is_discarded()) out.push_back(record);
    }
    return out;
  }
  // Keeps the lines as strings, not as parsed JSON, so that tests can compare exactly what the
  // check sent, including key order.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (const auto& record : records()) {
      if (record.contains("received")) out.push_back(record["received"]);
    }
    return out;
  }
  // The earliest record with the key wins. An empty result means "not written yet", which the
  // polling tests use as their waiting condition.
  std::optional<json> first(const std::string& key) const {
    for (const auto& record : records()) {
      if (record.contains(key)) return record[key];
    }
    return std::nullopt;
  }
};

// GoogleTest builds a new fixture object for each test, so the directories and the log start empty
// every time. Runs within one test share the log, and their records add up unless the test removes
// the file.
class Check : public ::testing::Test {
 protected:
  // A server entry that runs the fixture with `switches`.
  json entry(const std::vector<std::string>& switches, json extra = json::object()) const {
    // The positions matter to callers: the script is element 0, `--log` is 1 and the log's path is
    // 2. One test erases element 0 and another overwrites element 2, so new arguments belong after
    // these three.
    std::vector<std::string> args{fixture(), "--log", log.path.string()};
    args.insert(args.end(), switches.begin(), switches.end());
    json value = {{"command", python()}, {"args", args}};
    // The merge is by top-level key: an `args` or `command` in `extra` would replace the one built
    // above, not extend it.
    value.update(extra);
    return value;
  }

  // The scope decides how far a request gets: a "user" server runs at once, while the same entry
  // under "project" first comes back with status "confirm". The path in the target is only
  // reported back for review, so no such file has to exist.
  CheckRequest request(std::string scope = "user") const {
    CheckRequest out;
    out.project = project.path();
    out.name = "fake";
    out.target = Target{"claude", std::move(scope), "mcp", "stdio", std::nullopt, "/p/.mcp.json"};
    return out;
  }

  // For requests that should be answered, even if the answer is "failed" or "unsupported". An
  // error from `run` fails the test here, and the empty result returned in its place lets the
  // caller's expectations fail too instead of reading a value that is not there.
  CheckResult checked(const json& value, CheckRequest req) const {
    auto result = run(req, value);
    EXPECT_TRUE(result) << result.error().full_message();
    return result ? *result : CheckResult{};
  }
  CheckResult checked(const json& value) const { return checked(value, request()); }

  corvandel::testing::TempDir project;
  corvandel::testing::TempDir scratch;
  // Declared after `scratch`, because members are initialised in declaration order and this path
  // is built from that directory.
  ServerLog log{scratch / "server.log"};
};

TEST_F(Check, SendsTheExactHandshakeAndListsToolsWithoutCallingOne) {
  CheckResult result = checked(entry({"--tools", "read,write"}));

  EXPECT_EQ(result.status, "connected");
  EXPECT_THAT(result.tools, ElementsAre("read", "write"));
  EXPECT_EQ(result.tool_count, 2U);
  // An exact list, so an extra message such as a tool call would fail it. The second message is a
  // JSON-RPC notification, which carries no id and gets no reply; that is why the requests around
  // it are numbered 1 and 2.
  EXPECT_THAT(log.received(),
              ElementsAre(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                          R"("clientInfo":{"name":"corvandel","version":"0.5.0"},"protocolVersion":"2025-11-25"}})",
                          R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                          R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})"));

  // The whole text must match, so an added, renamed or reordered field fails here. The timestamp
  // alone is matched by pattern.
  const std::string text = to_json(result).dump();
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        R"(\{"status":"connected","transport":"stdio","toolCount":2,"tools":\["read","write"\],)"
                        R"("message":"MCP initialization and tool discovery succeeded. The check has closed the server )"
                        R"(connection; no tools were called.","checkedAt":"[0-9T:.-]+Z"\})"));
}

// Each row starts a fresh server with its own switches. They all share one log, which this test
// does not read.
TEST_F(Check, ReportsEachWayAServerCanFailTheExchange) {
  struct Case {
    std::vector<std::string> switches;
    std::string status;
    std::string message;
    std::vector<std::string> tools;
  };
  const std::string kConnected =
      "MCP initialization and tool discovery succeeded. The check has closed the server connection; no tools were called.";
  // Several rows sit on a limit. 4,194,305 bytes of stderr are 4 × 1,048,576 + 1, one byte over
  // the 4 MiB allowed for output, while 200,000 bytes pass. Ten tools on ten pages connect, and
  // eleven on eleven do not. The first request has id 1, so an answer with id 2 is unexpected. An
  // older protocol version may still be accepted: 2024-11-05 connects, 2023-01-01 does not.
  const std::vector<Case> cases{
      {{"--no-tools"}, "connected", kConnected, {}},
      {{"--tools", "a,b,c,d,e", "--pages", "3"}, "connected", kConnected, {"a", "b", "c", "d", "e"}},
      {{"--stderr-bytes", "200000"}, "connected", kConnected, {"echo"}},
      {{"--protocol", "2024-11-05"}, "connected", kConnected, {"echo"}},
      {{"--invalid-json"}, "failed", "MCP server returned invalid JSON", {}},
      {{"--log-line"}, "failed", "MCP server returned invalid JSON", {}},
      {{"--protocol", "2023-01-01"}, "failed", "MCP server selected an unsupported protocol version", {}},
      {{"--error"}, "failed",
       "MCP server rejected initialization or tool discovery. Review its native configuration and authentication.", {}},
      {{"--huge-line"}, "failed", "MCP response exceeded the 1 MiB check limit", {}},
      {{"--stderr-bytes", "4194305"}, "failed", "MCP server output exceeded the 4 MiB check limit", {}},
      {{"--tools", "a,b,c", "--pages", "3", "--repeat-cursor"}, "failed",
       "MCP discovery pagination exceeded its limit or repeated a cursor", {}},
      {{"--tools", "a,a"}, "failed", "MCP returned duplicate tool names", {}},
      {{"--exit-early"}, "failed", "MCP server exited before completing the check", {}},
      {{"--tools-capability", "[]"}, "failed", "MCP tool capability is invalid", {}},
      {{"--no-server-info"}, "failed", "MCP initialization response is incomplete", {}},
      {{"--answer-id", "2"}, "failed", "MCP server returned an unexpected response ID", {}},
      {{"--answer-id", "-1"}, "failed", "MCP server returned an unexpected response ID", {}},
      {{"--jsonrpc", "1.0"}, "failed", "MCP server returned an invalid JSON-RPC message", {}},
      {{"--ping-flood", "20000"}, "failed", "MCP request queue exceeded its limit", {}},
      {{"--tools", "a\tb"}, "failed", "MCP tool name is invalid", {}},
      {{"--tools", std::string(257, 'n')}, "failed", "MCP tool name is invalid", {}},
      {{"--no-schema"}, "failed", "MCP tool input schema is invalid", {}},
      {{"--tool-count", "1001"}, "failed", "MCP discovery exceeded 1,000 tools", {}},
      {{"--tool-count", "10", "--pages", "10"}, "connected", kConnected,
       {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10"}},
      {{"--tool-count", "11", "--pages", "11"}, "failed",
       "MCP discovery pagination exceeded its limit or repeated a cursor", {}},
  };
  // The accepted side of the 1,000-tool limit; the 1001 row above is the refused side. The last
  // name, "t1000", contains "1000" but not "01000", which is why the count is passed with a
  // leading zero.
  std::vector<std::string> thousand;
  for (int i = 1; i <= 1000; ++i) thousand.push_back("t" + std::to_string(i));
  // "01000": a tool name holding an argument of the server would be redacted.
  EXPECT_EQ(checked(entry({"--tool-count", "01000"})).tools, thousand);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.switches));
    CheckResult result = checked(entry(c.switches));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.transport, "stdio");
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.tools, c.tools);
    // A connected server with no tools has a count of 0, while a failed check has no count at all,
    // so "none" and "not known" stay distinct.
    EXPECT_EQ(result.tool_count, c.status == "connected" ? std::optional<size_t>(c.tools.size()) : std::nullopt);
  }
}

// The server sends requests of its own in the middle of the exchange. The check has to answer them
// and still reach the tool list, or the server would be left waiting.
TEST_F(Check, AnswersPingAndRefusesSamplingThenGoesOn) {
  CheckResult result = checked(entry({"--ping"}));

  EXPECT_EQ(result.status, "connected");
  const auto received = log.received();
  // The reply must repeat the id with its type: the string "p1" here, the number 7 below. Code
  // -32601 is JSON-RPC's "method not found".
  EXPECT_THAT(received, ::testing::Contains(R"({"id":"p1","jsonrpc":"2.0","result":{}})"));
  EXPECT_THAT(received, ::testing::Contains(
                            R"({"error":{"code":-32601,"message":"Connection checks do not support tool calls, )"
                            R"(sampling or interactive requests"},"id":7,"jsonrpc":"2.0"})"));
  for (const auto& line : received) EXPECT_THAT(line, Not(HasSubstr("tools/call")));
}

TEST_F(Check, GivesTheServerOnlyTheAllowedEnvironmentAndItsOwnSettings) {
  // Both variables are set in the test's own process. The first shows that an unlisted variable
  // does not reach the server; the second supplies a value that must be masked when a tool name
  // repeats it.
  corvandel::testing::ScopedEnv unlisted("CORVANDEL_CHECK_UNLISTED", "leaked");
  corvandel::testing::ScopedEnv secret("CORVANDEL_CHECK_TOKEN", "ourownsecret42");
  // The directory has to exist first, since an entry whose working directory is missing is
  // refused.
  std::filesystem::create_directories(project / "sub");
  // Two of the tool names embed a value: one from the entry's own `env`, one from the environment
  // of the test process.
  const json value = entry({"--tools", "plain,use_s3cretvalue,echo_ourownsecret42"},
                           {{"env", {{"FOO", "bar"}, {"API_THING", "s3cretvalue"}}}, {"cwd", "sub"}});

  CheckResult result = checked(value);

  EXPECT_EQ(result.status, "connected");
  // The two cases are masked differently. A name holding a value from the entry's settings is
  // replaced whole; in the name holding our own token only that value is replaced, and "echo_"
  // stays.
  EXPECT_THAT(result.tools, ElementsAre("plain", "[redacted tool name]", "echo_[REDACTED]"));
  const json started = *log.first("started");
  // The server reports its directory with symbolic links resolved, whereas PWD carries the path as
  // it was joined. The two differ when the temporary directory is reached through a link, so each
  // is compared with its own form.
  const auto canonical = std::filesystem::canonical(project / "sub").string();
  EXPECT_EQ(started["cwd"], canonical);
  EXPECT_EQ(started["env"]["PWD"], (project / "sub").string());
  EXPECT_EQ(started["env"]["FOO"], "bar");
  EXPECT_FALSE(started["env"].contains("CORVANDEL_CHECK_UNLISTED"));
  EXPECT_FALSE(started["env"].contains("CORVANDEL_ACTIVE"));
}

TEST_F(Check, LooksUpABareProgramNameOnTheServersOwnPath) {
  const auto bin = scratch / "bin";
  // `exec` is built into the shell and the interpreter is normally written with its full path, so
  // the script works although the server's PATH holds nothing but this directory.
  corvandel::testing::write_script(bin / "fake-mcp", "exec " + python() + " " + fixture() + " \"$@\"\n");
  json value = entry({});
  value["command"] = "fake-mcp";
  value["args"].erase(0);  // the wrapper names the fixture
  value["env"] = {{"PATH", bin.string()}};

  CheckResult found = checked(value);
  EXPECT_EQ(found.status, "connected") << found.message;

  // This directory is never created, so the name can't be found on the entry's PATH. Failing to
  // start is a result with status "failed", not an error.
  value["env"]["PATH"] = (scratch / "empty").string();
  CheckResult missing = checked(value);
  EXPECT_EQ(missing.status, "failed");
  EXPECT_EQ(missing.message,
            "Could not start the configured MCP server. Check its command and environment in the provider.");

  // The entry still can't start, yet the answer is "unsupported": for a project server the PATH
  // setting is refused before the program is looked up and before any confirmation is offered.
  CheckResult refused = checked(value, request("project"));
  EXPECT_EQ(refused.status, "unsupported");
  EXPECT_EQ(refused.message, "This project server sets PATH, which changes what runs; check it in its provider");
}

// `count` leaves out the command itself: 256 arguments after "server" are accepted and 257 are
// not.
json many_args(size_t count) {
  json value = {{"command", "server"}, {"args", json::array()}};
  for (size_t i = 0; i < count; ++i) value["args"].push_back("a");
  return value;
}

json many_variables(size_t count) {
  json value = {{"command", "server"}, {"env", json::object()}};
  // Names are numbered because an object keeps one value per key; equal names would collapse to a
  // single setting.
  for (size_t i = 0; i < count; ++i) value["env"]["V" + std::to_string(i)] = "x";
  return value;
}

// Calls `launch` directly, so the rows judge the entry alone. The accepted ones name a program
// "server" that nothing here creates, so acceptance does not depend on finding it.
TEST_F(Check, RefusesEntriesThatDoNotRunAsWritten) {
  struct Case {
    std::string provider;
    bool project_scope;
    json value;
    std::string refusal;  // empty: launches
  };
  // The expected shape depends on the provider: claude takes a `command` string, goose takes `cmd`
  // with `envs` and `env_keys`, and opencode takes `command` as an array. A name in `env_keys` is
  // accepted if `envs` gives its value, as with K. The same LD_PRELOAD passes for a user server
  // and is refused for a project one. In the braces, nlohmann::json makes an object only when
  // every element is a pair starting with a string, so `{"server", "--x"}` is an array.
  const std::vector<Case> cases{
      {"claude", false, many_args(256), ""},
      {"claude", false, many_args(257), "Server command has too many arguments"},
      {"claude", false, many_variables(128), ""},
      {"claude", false, many_variables(129), "Server has too many environment settings"},
      {"claude", false, {{"command", 3}}, "Unsupported command format"},
      {"goose", false, {{"command", "server"}}, "Unsupported command format"},
      {"goose", false, {{"cmd", "server"}}, ""},
      {"opencode", false, {{"command", "server"}}, "Unsupported command format"},
      {"opencode", false, {{"command", json::array({1})}}, "Missing server command"},
      {"opencode", false, {{"command", {"server", "--x"}}, {"args", {"y"}}},
       "OpenCode command plus args is not supported by this check"},
      {"claude", false, {{"command", "${HOME}/server"}}, "Native command interpolation is not supported by this check"},
      {"claude", false, {{"command", "server"}, {"args", {"--key={file:k}"}}},
       "Native argument interpolation is not supported by this check"},
      {"claude", false, {{"command", "server"}, {"env", {{"K", 1}}}}, "Unsupported environment value"},
      {"claude", false, {{"command", "server"}, {"env", {{"K", "{env:K}"}}}},
       "Native environment interpolation is not supported by this check"},
      {"claude", false, {{"command", "server"}, {"env", {{"A", "1"}}}, {"environment", {{"A", "2"}}}},
       "Overlapping environment maps are not supported by this check"},
      {"goose", false, {{"cmd", "server"}, {"env_keys", {"CORVANDEL_CHECK_NEVER_SET"}}},
       "This server needs provider-managed environment values; check it in its provider"},
      {"goose", false, {{"cmd", "server"}, {"env_keys", {"K"}}, {"envs", {{"K", "v"}}}}, ""},
      {"claude", false, {{"command", "server"}, {"cwd", "${PWD}"}},
       "Native working-directory interpolation is not supported by this check"},
      {"claude", false, {{"command", "server"}, {"cwd", "missing"}}, "The server working directory is unavailable"},
      {"claude", false, {{"command", "server"}, {"env", {{"LD_PRELOAD", "/x.so"}}}}, ""},
      {"claude", true, {{"command", "server"}, {"env", {{"LD_PRELOAD", "/x.so"}}}},
       "This project server sets LD_PRELOAD, which changes what runs; check it in its provider"},
      {"claude", true, {{"command", "server"}, {"env", {{"PYTHONPATH", "."}}}},
       "This project server sets PYTHONPATH, which changes what runs; check it in its provider"},
      {"claude", true, {{"command", "server"}, {"environment", {{"ENV", "x"}}}},
       "This project server sets ENV, which changes what runs; check it in its provider"},
      {"claude", true, {{"command", "server"}, {"env", {{"ENVIRONMENT", "x"}, {"PATHS", "x"}}}}, ""},
  };
  for (const auto& c : cases) {
    // The text is cut at 120 characters to keep the rows with hundreds of arguments or variables
    // readable in a failure.
    SCOPED_TRACE(c.provider + " " + c.value.dump().substr(0, 120));
    auto launched = launch(project.path(), c.provider, c.value, c.project_scope, nullptr);
    if (c.refusal.empty()) {
      EXPECT_TRUE(launched) << launched.error().message();
    } else {
      // Stops the test if the entry was accepted, because the next line reads an error that only a
      // refusal has.
      ASSERT_FALSE(launched);
      EXPECT_EQ(launched.error().message(), c.refusal);
    }
  }
}

TEST(CheckVariables, RefusesEveryProjectVariableThatChangesWhatRuns) {
  for (const std::string name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "PATH", "NODE_OPTIONS", "NODE_PATH",
                                 "PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "PERL5OPT", "PERL5LIB", "RUBYOPT",
                                 "RUBYLIB", "BASH_ENV", "ENV", "JAVA_TOOL_OPTIONS"}) {
    // The name stands between a harmless variable and PATH, itself refused. The message must
    // therefore name the first offender in list order: for NODE_PATH it says NODE_PATH, not PATH.
    auto refused = refuse_unseen_variables({"API_URL", name, "PATH"});
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(),
              "This project server sets " + name + ", which changes what runs; check it in its provider");
  }
  // Near misses: names are compared whole and by case. "PATHEXT" only begins with a refused name,
  // "ld_preload" differs in case, and "NODE_ENV" merely shares a prefix.
  EXPECT_TRUE(refuse_unseen_variables({"API_URL", "ld_preload", "LD", "PATHEXT", "HOME", "NODE_ENV"}));
}

TEST_F(Check, RefusesWhatItCannotCheckBeforeStartingAnything) {
  struct Case {
    Target target;
    std::string transport;
    std::string message;
  };
  const std::string kOther = "This check supports MCP stdio servers. Use the provider to check this transport or extension.";
  const std::vector<Case> cases{
      {{"claude", "user", "mcp", "http", std::nullopt, ""}, "http", kOther},
      {{"claude", "user", "plugin", "plugin", true, ""}, "plugin", kOther},
      {{"codex", "user", "mcp", "stdio", false, ""}, "stdio",
       "This server is disabled. Enable it with a reviewed configuration edit before checking it."},
  };
  for (const auto& c : cases) {
    CheckRequest req = request();
    // Replaces the whole target, including its scope. All three are "user" targets, so the answer
    // can't be a request for confirmation.
    req.target = c.target;
    CheckResult result = checked(entry({}), req);
    EXPECT_EQ(result.status, "unsupported");
    EXPECT_EQ(result.transport, c.transport);
    EXPECT_EQ(result.message, c.message);
  }
  for (const std::string& name : {std::string(257, 'n'), std::string(), std::string("a\tb")}) {
    CheckRequest req = request();
    req.name = name;
    // Calls `run` directly because a bad name is an error, not a result with a status, and
    // `checked` would report that as a failure.
    auto result = run(req, entry({}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Invalid server name");
  }
  CheckRequest validated = request();
  // The request can carry its own validation of the entry. When it fails, its message becomes the
  // message of the result, and `run` itself still returns one.
  validated.validate = [](std::string_view, const json&) -> Result<void> { return fail("Provide a command or HTTP endpoint"); };
  EXPECT_EQ(checked(entry({}), validated).message, "Provide a command or HTTP endpoint");
  // Covers every run above, since they all point at the same log.
  EXPECT_EQ(log.records().size(), 0U);
}

TEST_F(Check, RunsAProjectServerOnlyWithTheConfirmedCommandLine) {
  // The variables are written B before A; the JSON object sorts its keys, so the review below
  // lists A first.
  const json value = entry({}, {{"env", {{"B", "2"}, {"A", "1"}}}});

  CheckResult asked = checked(value, request("project"));
  ASSERT_EQ(asked.status, "confirm");
  EXPECT_EQ(asked.message, "This server comes from the project's own configuration. Review the command before it runs.");
  ASSERT_TRUE(asked.confirm);
  // An ordered object keeps the keys in the order `to_json` wrote them, so the list below checks
  // that order too.
  const nlohmann::ordered_json review = to_json(asked).at("confirm");
  std::vector<std::string> keys;
  for (const auto& [key, _] : review.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("argv", "cwd", "env", "path"));
  EXPECT_EQ(review["argv"][0], python());
  EXPECT_EQ(review["cwd"], project.path().string());
  // Only the names of the variables are shown for review; their values "1" and "2" are left out.
  EXPECT_EQ(review["env"], json({"A", "B"}));
  EXPECT_EQ(review["path"], "/p/.mcp.json");
  EXPECT_EQ(log.records().size(), 0U);

  CheckRequest altered = request("project");
  altered.confirmed = asked.confirm->argv;
  // One extra character in the last argument is enough: a command line that is not equal to the
  // entry's brings the question back instead of running.
  altered.confirmed->back() += "x";
  EXPECT_EQ(checked(value, altered).status, "confirm");

  CheckRequest confirmed = request("project");
  // Confirming means handing back the reviewed argument list itself, so the approval holds for
  // that command line and no other.
  confirmed.confirmed = asked.confirm->argv;
  EXPECT_EQ(checked(value, confirmed).status, "connected");
}

TEST_F(Check, StopsWhenTheSourceChangedBeforeLaunch) {
  CheckRequest req = request();
  // `false` is a successful answer meaning "it has changed", so it is wrapped in the result type
  // explicitly. The outcome is an error, unlike a server that fails.
  req.unchanged = [] { return Result<bool>(false); };
  auto result = run(req, entry({}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Configuration changed before launch. Refresh Connections before checking it");
  EXPECT_EQ(log.records().size(), 0U);
}

TEST_F(Check, LetsOneCheckProbeAtATime) {
  std::atomic<bool> release{false};
  CheckRequest first = request();
  // The check polls this hook for its deadline, which lets the test hold the first check open for
  // as long as it needs. Once it returns true the check ends as timed out. The flag is atomic
  // because two threads use it.
  first.expired = [&](auto) { return release.load(); };
  std::optional<CheckResult> first_result;
  std::thread running([&] { first_result = checked(entry({"--hang"}), first); });
  // Without this wait the second check could come first, and the first would be the one turned
  // away. A start record shows that the first is already probing.
  corvandel::testing::wait_until([&] { return log.first("started").has_value(); });

  corvandel::testing::TempDir other_log;
  json second = entry({});
  // Element 2 is the log's path. With a log of its own, a missing file proves that the second
  // check started no server.
  second["args"][2] = (other_log / "log").string();
  CheckResult busy = checked(second);
  // Must come before the join, which would otherwise wait on a check whose hook keeps answering
  // false. The assertions follow the join: an early return with the thread still joinable would
  // end the whole program, and `first_result` may be read only once its writer is done.
  release = true;
  running.join();

  EXPECT_EQ(busy.status, "failed");
  EXPECT_EQ(busy.message, "Another connection check is running. Try again shortly.");
  EXPECT_FALSE(std::filesystem::exists(other_log / "log"));
  ASSERT_TRUE(first_result);
  EXPECT_EQ(first_result->status, "failed");
  // The same entry that was turned away now connects, so the turn is given back even by a check
  // that timed out.
  EXPECT_EQ(checked(second).status, "connected");
}

// Members of the group that have not yet died.
std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // Skips what is not a process, and processes that ended between the listing and the read.
    if (!std::getline(in, stat)) continue;
    // The line reads "pid (name) state parent group ...", and the name may itself hold spaces and
    // parentheses. In "42 (a) b) S 7 42" only the last ")" ends the name; two characters further
    // on, the fields are S, 7 and 42.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    // Z and X mark processes that are dead but still listed. `group` must not be the caller's own:
    // /proc/self has a stat file as well, and its name is not a number.
    if (pgrp == group && state != 'Z' && state != 'X') out.push_back(std::stoi(entry.path().filename().string()));
  }
  return out;
}

// A server that exits is done, even while a process it started in a session
// of its own keeps the server's output open: what it wrote is read, and the
// check answers then, not at its deadline.
TEST_F(Check, AServerThatExitsIsDoneWhileAnotherProcessHoldsItsOutput) {
  struct Case {
    std::vector<std::string> switches;
    std::string status;
    std::string message;
  };
  // The rows differ in when the server exits. Before the exchange is complete that is a failure;
  // after the tools are listed the check has all it needs and still succeeds.
  const Case cases[] = {
      {{"--leave-holder", "--exit-early"}, "failed", "MCP server exited before completing the check"},
      {{"--leave-holder", "--exit-after-listing", "--tools", "a,b"}, "connected",
       "MCP initialization and tool discovery succeeded. The check has closed the server connection; no tools were "
       "called."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.switches));
    // Both rows use one log and `first` returns the earliest record, so without this the second
    // row would read the process ids of the first.
    std::filesystem::remove(log.path);
    CheckRequest req = request();
    // The pass that sees the server gone must be the check's last: one
    // more pass would mean it waited on, as it would until its deadline.
    int passes_after_exit = 0;
    // The first pass that finds the server dead raises the count to 1 and still returns false. A
    // second raises it to 2 and returns true, which ends the check as timed out, and the expected
    // message no longer matches.
    req.expired = [&](auto) {
      const auto started = log.first("started");
      if (!started) return false;
      if (!corvandel::testing::process_alive((*started)["pid"].get<pid_t>())) ++passes_after_exit;
      return passes_after_exit > 1;
    };

    CheckResult result = checked(entry(c.switches), req);

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.message, c.message);
    const auto holder = log.first("holder");
    ASSERT_TRUE(holder);
    const pid_t holder_pid = holder->get<pid_t>();
    // The holder being alive shows that the check did not wait for it to close the output. It runs
    // in a session of its own, outside the server's group, so the test has to end it itself.
    EXPECT_TRUE(corvandel::testing::process_alive(holder_pid)) << "the check answered while the holder still ran";
    ::kill(holder_pid, SIGKILL);
    corvandel::testing::wait_until_dead(holder_pid);
  }
}

TEST_F(Check, ATimedOutServerLeavesNoProcessOfItsGroup) {
  CheckRequest req = request();
  // The check times out once the server has a child that ignores SIGTERM.
  req.expired = [&](auto) { return log.first("grandchild").has_value(); };

  CheckResult result = checked(entry({"--hang"}), req);

  EXPECT_EQ(result.status, "failed");
  EXPECT_EQ(result.message, "MCP check timed out. The server process was stopped after the check's deadline.");
  const json started = *log.first("started");
  // Both ids come from the server's start record, written by the process itself, and so remain
  // known after it is gone.
  const pid_t group = started["pgid"];
  EXPECT_EQ(group, started["pid"].get<pid_t>());  // the server leads its own group
  // In a shared group, a signal sent to the server's group would reach the test as well.
  EXPECT_NE(group, ::getpgrp());
  // SIGKILL lands at once; the kernel may take a moment to end the grandchild.
  corvandel::testing::wait_until([&] { return live_members(group).empty(); });
}

// Checks of entries read from real configuration files under a temporary
// home and project.
class CheckConfigured : public ::testing::Test {
 protected:
  // Three entries are called "fake", one each for the user, this project within the user's file,
  // and the project's own file. Each has its own log, so a test can tell which one ran. The other
  // entries are there to be refused: a remote server, a plugin, a disabled server and one that
  // sets PATH.
  void SetUp() override {
    // The per-project section is keyed by the resolved path, so a temporary directory reached
    // through a symbolic link still matches.
    const std::string project_key = std::filesystem::canonical(project.path()).string();
    corvandel::testing::write_file(home / ".claude.json",
                        json{{"mcpServers",
                              {{"fake", server(user_log)},
                               {"remote", {{"type", "http"}, {"url", "https://mcp.example.com/mcp"}}}}},
                             {"projects", {{project_key, {{"mcpServers", {{"fake", server(local_log)}}}}}}}}
                            .dump(2));
    corvandel::testing::write_file(home / ".claude/settings.json", R"({"enabledPlugins": {"helper@market": true}})");
    corvandel::testing::write_file(home / ".codex/config.toml",
                        "[mcp_servers.off]\ncommand = \"" + python() + "\"\nenabled = false\n");
    json pathed = server(project_log);
    pathed["env"] = {{"PATH", "/usr/bin"}};
    corvandel::testing::write_file(project / ".mcp.json",
                        json{{"mcpServers", {{"fake", server(project_log)}, {"pathed", pathed}}}}.dump(2));
  }

  json server(const ServerLog& log) const {
    return {{"command", python()}, {"args", {fixture(), "--log", log.path.string()}}};
  }

  // Lists the sources anew on each call and takes the one matching all three values. If there is
  // none, the test is marked failed and an empty source is returned, so the caller goes on and
  // fails its own expectations.
  connections::Source source(const std::string& provider, const std::string& scope,
                             const std::string& kind = "mcp") const {
    auto listed = connections::sources(project.path(), home.path());
    EXPECT_TRUE(listed) << listed.error().full_message();
    for (const auto& found : *listed) {
      if (found.provider == provider && found.scope == scope && found.kind == kind) return found;
    }
    ADD_FAILURE() << "no " << provider << " " << scope << " " << kind << " source";
    return {};
  }

  // The revision stands for the content at the time of the call. A test that keeps the value and
  // then edits the file holds a stale one, which is how a change is provoked.
  static std::string revision(const connections::Source& source) {
    auto loaded = connections::load(source);
    EXPECT_TRUE(loaded) << loaded.error().full_message();
    return loaded ? loaded->source.revision : "";
  }

  // Reads the revision just before checking, so it is always current here. Tests of a stale or
  // wrong revision call `check` themselves.
  Result<CheckResult> checked(const connections::Source& source, const std::string& name,
                              const std::optional<std::vector<std::string>>& confirmed = std::nullopt) const {
    return check(project.path(), home.path(), source.id, revision(source), name, confirmed);
  }

  bool nothing_started() const {
    return user_log.records().empty() && local_log.records().empty() && project_log.records().empty();
  }

  corvandel::testing::TempDir home;
  corvandel::testing::TempDir project;
  corvandel::testing::TempDir scratch;
  ServerLog user_log{scratch / "user.log"};
  ServerLog local_log{scratch / "local.log"};
  ServerLog project_log{scratch / "project.log"};
};

TEST_F(CheckConfigured, RunsAUserServerAsItsFileHoldsIt) {
  // Both scopes have a server of the same name, so the source's id must select the entry; the log
  // belonging to that scope shows that the right one ran.
  for (const auto& [scope, server_log] : {std::pair{"user", &user_log}, std::pair{"local project", &local_log}}) {
    SCOPED_TRACE(scope);
    auto result = checked(source("claude", scope), "fake");
    ASSERT_TRUE(result) << result.error().full_message();
    EXPECT_EQ(result->status, "connected");
    EXPECT_THAT(result->tools, ElementsAre("echo"));
    EXPECT_THAT(server_log->received(), ::testing::Contains(HasSubstr(R"("method":"tools/list")")));
  }
}

TEST_F(CheckConfigured, RefusesARequestTheConfigurationNoLongerMatches) {
  const connections::Source user = source("claude", "user");
  const std::string seen = revision(user);
  struct Case {
    std::string source_id;
    std::string revision;
    std::string name;
    std::string error;
  };
  // Each row spoils one part of a request that would otherwise run, so its error has a single
  // cause. The opencode source can be listed and has a revision even though its file does not
  // exist; its lookup fails only at the server's name.
  const std::vector<Case> cases{
      {user.id, seen, std::string(257, 'n'), "Invalid server name"},
      {user.id, seen, "", "Invalid server name"},
      {user.id, seen, "a\tb", "Invalid server name"},
      {user.id, seen, "a\x7f", "Invalid server name"},
      {user.id, seen, "a\xc2\x85", "Invalid server name"},  // U+0085, a C1 control
      {"claude:nowhere:[\"mcpServers\"]", seen, "fake", "Configuration source is unavailable; refresh Connections"},
      {user.id, "0000000000000000", "fake", "Configuration changed on disk. Refresh Connections before checking it"},
      {user.id, seen, "gone", "Server is no longer configured; refresh Connections"},
      {source("opencode", "user").id, revision(source("opencode", "user")), "fake",
       "Server is no longer configured; refresh Connections"},  // no file, so no section
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source_id + " " + c.name.substr(0, 20));
    auto result = check(project.path(), home.path(), c.source_id, c.revision, c.name, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
  // The name is judged before anything is read.
  auto unread = check(scratch / "missing", home.path(), user.id, seen, "", std::nullopt);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message(), "Invalid server name");

  // An added newline leaves the JSON's meaning as it was, yet the old revision is refused: it
  // follows the file's text, not the parsed entries.
  corvandel::testing::write_file(home / ".claude.json", corvandel::testing::read_file(home / ".claude.json") + "\n");
  auto edited = check(project.path(), home.path(), user.id, seen, "fake", std::nullopt);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().message(), "Configuration changed on disk. Refresh Connections before checking it");
  EXPECT_TRUE(nothing_started());
}

TEST_F(CheckConfigured, AnswersWhatItWillNotRunWithoutStartingIt) {
  struct Case {
    connections::Source source;
    std::string name;
    std::string transport;
    std::string message;
  };
  const std::string kOther = "This check supports MCP stdio servers. Use the provider to check this transport or extension.";
  // The last row is a project server that would normally ask for confirmation; its PATH setting
  // turns that into a refusal.
  const std::vector<Case> cases{
      {source("claude", "user"), "remote", "http", kOther},
      {source("claude", "user", "plugin"), "helper@market", "plugin", kOther},
      {source("codex", "user"), "off", "stdio",
       "This server is disabled. Enable it with a reviewed configuration edit before checking it."},
      {source("claude", "project"), "pathed", "stdio",
       "This project server sets PATH, which changes what runs; check it in its provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = checked(c.source, c.name);
    ASSERT_TRUE(result) << result.error().full_message();
    EXPECT_EQ(result->status, "unsupported");
    EXPECT_EQ(result->transport, c.transport);
    EXPECT_EQ(result->message, c.message);
    // A refusal offers no command to approve, so the caller has nothing to send back in order to
    // run it.
    EXPECT_EQ(result->confirm, std::nullopt);
  }
  EXPECT_TRUE(nothing_started());
}

TEST_F(CheckConfigured, RunsAProjectServerOnlyWithTheCommandTheUserConfirmed) {
  const connections::Source shared = source("claude", "project");

  auto asked = checked(shared, "fake");
  ASSERT_TRUE(asked) << asked.error().full_message();
  ASSERT_EQ(asked->status, "confirm");
  ASSERT_TRUE(asked->confirm);
  // The list under review is the command followed by its arguments in file order, exactly what has
  // to be handed back.
  EXPECT_THAT(asked->confirm->argv, ElementsAre(python(), fixture(), "--log", project_log.path.string()));
  EXPECT_EQ(asked->confirm->cwd, project.path().string());
  // The reported file is the resolved path, while the working directory above is the project path
  // as it was given.
  EXPECT_EQ(asked->confirm->path, shared.path);
  EXPECT_EQ(shared.path, (std::filesystem::canonical(project.path()) / ".mcp.json").string());
  EXPECT_TRUE(nothing_started());

  auto confirmed = checked(shared, "fake", asked->confirm->argv);
  ASSERT_TRUE(confirmed) << confirmed.error().full_message();
  EXPECT_EQ(confirmed->status, "connected");
  EXPECT_THAT(confirmed->tools, ElementsAre("echo"));
}

TEST_F(CheckConfigured, RunsNothingWhenTheFileChangesAfterTheEntryWasRead) {
  const connections::Source user = source("claude", "user");
  // Does only the reading half of a check: the entry is now held in memory, and the edit below
  // falls between reading and launching.
  auto read = configured(project.path(), home.path(), user.id, revision(user), "fake", std::nullopt);
  ASSERT_TRUE(read) << read.error().full_message();
  json edited = json::parse(corvandel::testing::read_file(home / ".claude.json"));
  // A server with this switch still connects, so the failure can come only from the change itself
  // and not from a broken entry.
  edited["mcpServers"]["fake"]["args"].push_back("--no-tools");
  corvandel::testing::write_file(home / ".claude.json", edited.dump(2));

  // Runs the entry as it was first read. The request has to carry its own test of the file, since
  // `run` is given neither the home directory nor the revision.
  auto result = run(read->request, read->value);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Configuration changed before launch. Refresh Connections before checking it");
  EXPECT_TRUE(nothing_started());
}

}  // namespace
}  // namespace corvandel::connections::check
