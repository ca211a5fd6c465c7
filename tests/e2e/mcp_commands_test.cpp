// The MCP commands through the command harness, a whole process with a
// private HOME, Corvandel home and project: a registry server planned,
// applied, planned again, edited and taken out of an agent; a review gone
// stale; a linked agent file; a project server imported once its command is
// confirmed; and live checks of configured servers against the fixture
// server.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/command_harness.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvandel::testing::mode_of;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using nlohmann::json;

// The macro comes from the build. Entries pass this path as python3's first argument, so the
// fixture runs as a script.
const std::string kFakeServer = CORVANDEL_FAKE_MCP_SERVER;

// Builds a server in the registry's own shape. An import is compared with this shape as a whole,
// so env is there even when empty: leaving it out would make that comparison fail.
json stdio_server(const std::string& name, const std::vector<std::string>& args, const json& targets,
                  const json& env = json::object()) {
  return {{"name", name}, {"transport", "stdio"}, {"command", "python3"},
          {"args", args}, {"env", env},           {"targets", targets}};
}

// GoogleTest builds a fresh fixture for each test, so no registry, agent file or harness carries
// over from one test to the next.
class McpCommands : public ::testing::Test {
 protected:
  // Declared before the harness and the paths because members are initialised in this order and
  // all of them use dir.path(). Destruction runs backwards, so the harness goes before the
  // directory does.
  TempDir dir;
  // The token sits in the harness's own environment so that a check can show it is not handed on
  // to the servers it starts.
  corvandel::testing::CommandHarness harness{CORVANDEL_HARNESS_BINARY, dir.path(),
                                             {.env = {{"GITHUB_TOKEN", "kept-from-servers"}}}};
  // HOME holds the agents' files and the lower-case home below holds Corvandel's. The two names
  // differ only in case, so the tests need a case-sensitive file system.
  fs::path home = dir.path() / "HOME";
  fs::path project = dir.path() / "project";
  fs::path registry = dir.path() / "home" / "mcp.json";

  void SetUp() override { fs::create_directories(home); }

  json plan(const json& server) { return harness.result_of("mcp_plan", {{"server", server}}); }
  // Takes the plan as the caller reviewed it instead of making a new one, which lets a test hand
  // in a plan that no longer fits the disk.
  json apply(const json& server, const json& plan) {
    return harness.result_of("mcp_apply", {{"server", server}, {"plan", plan}});
  }
  // Reads the file afresh on each call, so it shows what is on disk now. The returned json is a
  // copy, made before the parsed document is destroyed.
  json claude_servers() { return json::parse(read_file(home / ".claude.json"))["mcpServers"]; }

  // The agents' servers of that name, as the window lists them.
  json native(const std::string& name) {
    for (const json& row : harness.result_of("mcp_native_servers")) {
      if (row["name"] == name) return row;
    }
    // ADD_FAILURE does not stop the test. It puts the missing name on record before the null
    // breaks the caller: check, for one, holds a const row, and looking up a key in a const null
    // json throws.
    ADD_FAILURE() << name << " is not listed";
    return nullptr;
  }
  // Runs one live check and waits for its outcome. The row is looked up on each call because the
  // command wants the source's revision as well as its id, and a revision kept from before an edit
  // could be out of date.
  json check(const std::string& name, const json& confirmed = nullptr) {
    const json row = native(name);
    const json outcomes = harness.result_of(
        "mcp_check",
        {{"sourceId", row["sourceId"]}, {"revision", row["revision"]}, {"name", name}, {"confirmedCommand", confirmed}});
    EXPECT_EQ(outcomes.size(), 1u) << outcomes.dump();
    // at throws on an empty array, so a missing outcome ends the test with an exception instead of
    // an undefined read.
    return outcomes.at(0);
  }
};

// One long story: each stage starts from the files the stage before it left, so the order of the
// blocks matters.
TEST_F(McpCommands, AServerIsPlannedAppliedPlannedAgainEditedAndTakenOutOfAnAgent) {
  const json empty = harness.result_of("mcp_state");
  // The outer parentheses keep the commas inside the braces from being taken as separators of the
  // macro's arguments.
  EXPECT_EQ(empty["registry"], (json{{"version", 1}, {"servers", json::array()}}));
  EXPECT_EQ(empty["presets"].size(), 6u);
  EXPECT_EQ(empty["candidates"], json::array());

  // Three targets give two steps. acp yields neither a step nor a blocked entry, yet it is stored
  // with the server's targets in the registry text below.
  json server = stdio_server("docs", {"-m", "docs"}, {"claude", "codex", "acp"});
  const json planned = plan(server);
  ASSERT_EQ(planned["steps"].size(), 2u) << planned.dump();
  EXPECT_EQ(planned["blocked"], json::array());
  EXPECT_EQ(planned["steps"][0]["target"], "claude");
  EXPECT_EQ(planned["steps"][0]["change"]["action"], "add");
  EXPECT_EQ(planned["steps"][1]["target"], "codex");
  EXPECT_EQ(plan(server), planned) << "a second plan of the same server reviews the same edits";
  EXPECT_FALSE(fs::exists(home / ".codex")) << "planning writes nothing";

  // One outcome per step, in the order of the plan's steps.
  EXPECT_EQ(apply(server, planned), (json::array({{{"target", "claude"}, {"ok", true}, {"error", nullptr}},
                                                  {{"target", "codex"}, {"ok", true}, {"error", nullptr}}})));
  // Claude's entry gains a type and loses what the registry keeps for itself: name, targets and
  // the empty env.
  EXPECT_EQ(claude_servers()["docs"],
            (json{{"type", "stdio"}, {"command", "python3"}, {"args", {"-m", "docs"}}}));
  // The whole text is compared, so the order of the keys (args before command) and the absence of
  // an env table count too.
  EXPECT_EQ(read_file(home / ".codex/config.toml"),
            "[mcp_servers.docs]\nargs = [\"-m\", \"docs\"]\ncommand = \"python3\"\n");
  // The folder did not exist after planning, so this is the mode that apply gave it.
  EXPECT_EQ(mode_of(home / ".codex"), 0700u);
  EXPECT_EQ(mode_of(registry), 0600u);
  // Compared as text because json equality would ignore key order and layout. The empty env is
  // written out, and the file ends without a newline.
  EXPECT_EQ(read_file(registry),
            "{\n  \"version\": 1,\n  \"servers\": [\n    {\n      \"name\": \"docs\",\n      \"transport\": \"stdio\",\n"
            "      \"command\": \"python3\",\n      \"args\": [\n        \"-m\",\n        \"docs\"\n      ],\n"
            "      \"env\": {},\n      \"targets\": [\n        \"claude\",\n        \"codex\",\n        \"acp\"\n"
            "      ]\n    }\n  ]\n}");
  EXPECT_EQ(plan(server), (json{{"steps", json::array()}, {"blocked", json::array()}}))
      << "the agents have the server as planned";

  // An edit keeps what the user added to the entry; dropping an agent takes
  // the server out of its file only.
  json with_note = json::parse(read_file(home / ".claude.json"));
  // Stands in for an edit by the user: a key that Corvandel's registry knows nothing of.
  with_note["mcpServers"]["docs"]["description"] = "mine";
  write_file(home / ".claude.json", with_note.dump(2));
  // The new targets leave out codex and acp. Codex gets a remove step next to Claude's edit; acp
  // again gets no step, so the count stays at two.
  server = stdio_server("docs", {"-m", "docs", "--fast"}, {"claude"});
  const json edited = plan(server);
  ASSERT_EQ(edited["steps"].size(), 2u) << edited.dump();
  EXPECT_EQ(edited["steps"][0]["change"]["action"], "edit");
  EXPECT_EQ(edited["steps"][1]["target"], "codex");
  EXPECT_EQ(edited["steps"][1]["change"]["action"], "remove");
  apply(server, edited);
  // The args are replaced whole while the user's description survives, so an edit merges into the
  // entry instead of rewriting it.
  EXPECT_EQ(claude_servers()["docs"], (json{{"type", "stdio"},
                                            {"command", "python3"},
                                            {"args", {"-m", "docs", "--fast"}},
                                            {"description", "mine"}}));
  // Searching the whole file for the name covers both the table header and the args, which each
  // held it.
  EXPECT_EQ(read_file(home / ".codex/config.toml").find("docs"), std::string::npos);
  EXPECT_EQ(harness.result_of("mcp_state")["registry"]["servers"][0]["targets"], json::array({"claude"}));
}

// Covers two obstacles at different stages: a file changed after the plan fails in apply, while a
// linked file is already blocked in the plan.
TEST_F(McpCommands, AReviewGoneStaleOrALinkedFileWritesNothing) {
  write_file(home / ".claude.json", R"({"projects": {}})");
  const json server = stdio_server("docs", {"-m", "docs"}, {"claude"});
  const json planned = plan(server);
  // Changes the file between plan and apply. The added theme has nothing to do with MCP servers,
  // yet it is enough to make the review stale.
  write_file(home / ".claude.json", R"({"projects": {}, "theme": "dark"})");
  // A stale file is reported in that agent's outcome, not as an error of the whole command, which
  // is why result_of still works here.
  EXPECT_EQ(apply(server, planned),
            (json::array({{{"target", "claude"},
                           {"ok", false},
                           {"error", "Configuration changed on disk. Refresh and review your edits again"}}})));
  EXPECT_EQ(read_file(home / ".claude.json"), R"({"projects": {}, "theme": "dark"})");
  EXPECT_EQ(harness.result_of("mcp_state")["registry"]["servers"], json::array())
      << "a new server none of whose agents took it is not registered";

  write_file(dir.path() / "elsewhere.json", "{}");
  // create_symlink fails when the path already exists, so the plain file has to go first.
  fs::remove(home / ".claude.json");
  fs::create_symlink(dir.path() / "elsewhere.json", home / ".claude.json");
  const json blocked = plan(server);
  // The one target moves from steps to blocked, so there is nothing to apply for it.
  EXPECT_EQ(blocked["steps"], json::array());
  ASSERT_EQ(blocked["blocked"].size(), 1u) << blocked.dump();
  EXPECT_TRUE(blocked["blocked"][0]["error"].get<std::string>().starts_with("No editable config file: "))
      << blocked.dump();
  EXPECT_EQ(read_file(dir.path() / "elsewhere.json"), "{}");
}

TEST_F(McpCommands, SecretsAreRefusedInTheClearAndNamesChecked) {
  // A literal value under a name such as API_KEY is refused at planning, before there is any plan
  // that could be applied.
  EXPECT_EQ(harness.error_of("mcp_plan", {{"server", stdio_server("docs", {}, {"claude"}, {{"API_KEY", "abc"}})}}),
            "API_KEY holds a secret; keep it in the secret store and write a ${…} reference instead");
  // The same variable holding a reference passes. The test stores no secret of that name first, so
  // planning does not ask for one.
  const json referenced = stdio_server("docs", {}, {"claude"}, {{"API_KEY", "${API_KEY}"}});
  EXPECT_EQ(plan(referenced)["steps"].size(), 1u);
  // A hyphen cannot be part of a shell variable name, so no reference could name such a secret.
  EXPECT_EQ(harness.error_of("mcp_secret_set", {{"name", "api-key"}, {"value", "abc"}}),
            "api-key is not an environment variable name");
  EXPECT_FALSE(fs::exists(registry));
}

TEST_F(McpCommands, KeysKeptInTheClearReachTheWindowOnlyMasked) {
  // Each secret value contains "in-the-clear", so one search per answer can find a leak of any of
  // them. LOG_LEVEL is the counterpart: an ordinary value that must come through unmasked.
  write_file(home / ".claude.json",
             json{{"mcpServers",
                   {{"keys", {{"command", "npx"}, {"env", {{"API_KEY", "sk-in-the-clear"}, {"LOG_LEVEL", "debug"}}}}},
                    {"remote",
                     {{"type", "http"}, {"url", "https://example.com/mcp"},
                      {"headers", {{"Authorization", "Bearer bearer-in-the-clear"}}}}}}}}
                 .dump());
  // A registry written before plans refused such values.
  write_file(registry, json{{"version", 1},
                            {"servers", {stdio_server("older", {}, {"claude"}, {{"DB_PASSWORD", "pw-in-the-clear"}})}}}
                           .dump());
  const json state = harness.result_of("mcp_state");
  EXPECT_EQ(state["registry"]["servers"][0]["env"], (json{{"DB_PASSWORD", "[REDACTED]"}}));
  // Both servers are in the same file, so this one source id serves both imports and the name
  // picks the entry.
  const std::string source = native("keys")["sourceId"];
  // No confirmedCommand is sent: the entry comes from the user's own file, unlike the project's
  // servers, whose command has to be confirmed.
  const json keys = harness.result_of("mcp_import", {{"sourceId", source}, {"provider", "claude"}, {"name", "keys"}});
  EXPECT_EQ(keys["env"], (json{{"API_KEY", "[REDACTED]"}, {"LOG_LEVEL", "debug"}}));
  const json remote = harness.result_of("mcp_import", {{"sourceId", source}, {"provider", "claude"}, {"name", "remote"}});
  // The scheme word stays readable and the credential after it is masked.
  EXPECT_EQ(remote["headers"], (json{{"Authorization", "Bearer [REDACTED]"}}));
  for (const json& sent : {state, keys, remote}) EXPECT_EQ(sent.dump().find("in-the-clear"), std::string::npos) << sent;
  EXPECT_NE(read_file(registry).find("pw-in-the-clear"), std::string::npos) << "the registry keeps its own text";
}

TEST_F(McpCommands, AProjectServerIsImportedOnlyWithItsCommandConfirmed) {
  // "--port 8" is one argument with a space in it. Joined into a line it looks the same as two
  // arguments, which is what the confirmations below turn on.
  write_file(project / ".mcp.json", json{{"mcpServers",
                                          {{"tool", {{"command", "python3"}, {"args", {"serve.py", "--port 8"}}}},
                                           {"loader", {{"command", "node"}, {"env", {{"NODE_OPTIONS", "-r x"}}}}}}}}
                                        .dump());
  write_file(home / ".claude.json", json{{"mcpServers", {{"mine", {{"url", "https://example.com/mcp"}, {"type", "http"}}}}}}
                                        .dump());
  const json state = harness.result_of("mcp_state");
  // Only the user's own server is offered as a candidate. The project's two are absent here,
  // though the native list still has tool.
  ASSERT_EQ(state["candidates"].size(), 1u) << state.dump();
  EXPECT_EQ(state["candidates"][0]["name"], "mine");
  EXPECT_EQ(state["candidates"][0]["importable"], true);

  const std::string source = native("tool")["sourceId"];
  const std::string message =
      "This server comes from the project's own configuration. Confirm its command before importing: "
      "python3 serve.py --port 8";
  // No confirmation, then the argument with the space split in two, then the right parts in the
  // wrong order. The second joins to the very text shown in the message, so passing on joined text
  // would let it through.
  for (const json& confirmed : {json(nullptr), json{"python3", "serve.py", "--port", "8"},
                                json{"serve.py", "python3", "--port 8"}}) {
    EXPECT_EQ(harness.error_of("mcp_import", {{"sourceId", source},
                                              {"provider", "claude"},
                                              {"name", "tool"},
                                              {"confirmedCommand", confirmed}}),
              message)
        << confirmed.dump();
  }
  // Confirmed part by part, the entry comes back in registry form, with an empty env and the
  // provider as its one target.
  EXPECT_EQ(harness.result_of("mcp_import", {{"sourceId", source},
                                             {"provider", "claude"},
                                             {"name", "tool"},
                                             {"confirmedCommand", {"python3", "serve.py", "--port 8"}}}),
            stdio_server("tool", {"serve.py", "--port 8"}, {"claude"}));
  // The command is confirmed correctly here, so the refusal comes from the variable alone.
  EXPECT_EQ(harness.error_of("mcp_import", {{"sourceId", source},
                                            {"provider", "claude"},
                                            {"name", "loader"},
                                            {"confirmedCommand", {"node"}}}),
            "This project server sets NODE_OPTIONS, which changes what runs; check it in its provider");
  EXPECT_EQ(harness.error_of("mcp_import", {{"sourceId", "claude:nowhere"}, {"provider", "claude"}, {"name", "tool"}}),
            "Configuration source is unavailable; refresh Connections");
  EXPECT_FALSE(fs::exists(registry)) << "an import is not stored";
}

TEST_F(McpCommands, ChecksSpeakToTheConfiguredServer) {
  const fs::path log = dir.path() / "log";
  // Builds an entry that logs to a file of its own. For plain the command line is python3, the
  // fixture, --log, the path log/plain, --tools and "echo,search".
  auto entry = [&](const std::string& name, std::vector<std::string> switches) {
    std::vector<std::string> args{kFakeServer, "--log", (log / name).string()};
    args.insert(args.end(), switches.begin(), switches.end());
    return json{{"command", "python3"}, {"args", args}, {"env", {{"FAVOURITE", "tea"}}}};
  };
  fs::create_directories(log);
  write_file(home / ".claude.json",
             json{{"mcpServers",
                   {{"plain", entry("plain", {"--tools", "echo,search"})},
                    {"bare", entry("bare", {"--no-tools"})},
                    {"broken", entry("broken", {"--invalid-json"})},
                    {"chatty", entry("chatty", {"--ping"})},
                    {"stuck", entry("stuck", {"--hang"})}}}}
                 .dump());

  const json plain = check("plain");
  EXPECT_EQ(plain["target"], "claude");
  EXPECT_EQ(plain["error"], nullptr);
  EXPECT_EQ(plain["result"]["status"], "connected") << plain.dump();
  EXPECT_EQ(plain["result"]["tools"], json::array({"echo", "search"}));
  // The fixture logs one JSON object per line: first how it was started, then what it received.
  std::vector<json> lines;
  {
    std::istringstream text(read_file(log / "plain"));
    for (std::string line; std::getline(text, line);) lines.push_back(json::parse(line));
  }
  // An ASSERT, because the lines below index the first two entries and must not run on a shorter
  // log.
  ASSERT_GE(lines.size(), 2u);
  // received holds the message as a string, so this compares its exact text, with keys in
  // alphabetical order and no spaces.
  EXPECT_EQ(lines[1]["received"],
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"corvandel","version":"0.5.0"},"protocolVersion":"2025-11-25"}})");
  const json env = lines[0]["started"]["env"];
  EXPECT_EQ(env["FAVOURITE"], "tea");
  // The server is started for the project folder although its entry is in the file under HOME.
  EXPECT_EQ(env["PWD"], project.string());
  EXPECT_FALSE(env.contains("GITHUB_TOKEN")) << "the server sees only its own and the base variables";

  // A server without tools still gives a count and an empty list, not null.
  const json bare = check("bare")["result"];
  EXPECT_EQ(bare["toolCount"], 0);
  EXPECT_EQ(bare["tools"], json::array());
  EXPECT_EQ(check("broken")["result"]["message"], "MCP server returned invalid JSON");
  EXPECT_EQ(check("chatty")["result"]["status"], "connected");
  const std::string chatty = read_file(log / "chatty");
  // The logged message is a JSON string inside a JSON line, so its quotes appear escaped in the
  // raw file. The reply to the server's ping repeats the id "p1" with an empty result.
  EXPECT_NE(chatty.find(R"({\"id\":\"p1\",\"jsonrpc\":\"2.0\",\"result\":{}})"), std::string::npos) << chatty;
  // -32601 is JSON-RPC's "method not found": a request the client does not support is answered,
  // not left hanging.
  EXPECT_NE(chatty.find(R"(\"code\":-32601)"), std::string::npos) << chatty;
}

// Apart from the checks above: it waits out the check's whole deadline.
TEST_F(McpCommands, ACheckOfAServerThatNeverAnswersStopsItsGroupAndTurnsAwayASecond) {
  const fs::path log = dir.path() / "log";
  auto entry = [&](const std::string& name, std::vector<std::string> switches) {
    std::vector<std::string> args{kFakeServer, "--log", (log / name).string()};
    args.insert(args.end(), switches.begin(), switches.end());
    return json{{"command", "python3"}, {"args", args}};
  };
  fs::create_directories(log);
  write_file(home / ".claude.json",
             json{{"mcpServers", {{"plain", entry("plain", {})}, {"stuck", entry("stuck", {"--hang"})}}}}.dump());

  // One check at a time: the second is turned away while the first waits
  // out the deadline of a server that never answers.
  const json stuck_row = native("stuck");
  // send returns without waiting for the answer, which the check helper cannot do, and its id
  // collects the answer later.
  const int first = harness.send("mcp_check", {{"sourceId", stuck_row["sourceId"]},
                                               {"revision", stuck_row["revision"]},
                                               {"name", "stuck"},
                                               {"confirmedCommand", nullptr}});
  // Once the grandchild is logged, the first check is under way and its process group has a member
  // besides the server for the kill to reach.
  corvandel::testing::wait_until([&] { return read_file(log / "stuck").find("grandchild") != std::string::npos; });
  // This answer arrives while the first is still open. Being turned away is an ordinary outcome
  // with a message, not a failed command.
  EXPECT_EQ(check("plain")["result"]["message"], "Another connection check is running. Try again shortly.");
  // Waits for the first check to reach its deadline. This is the whole answer, so the outcomes lie
  // one level deeper, under result.
  const json timed_out = harness.answer(first);
  EXPECT_EQ(timed_out["result"][0]["result"]["message"],
            "MCP check timed out. The server process was stopped after the check's deadline.")
      << timed_out.dump();
  std::istringstream text(read_file(log / "stuck"));
  for (std::string line; std::getline(text, line);) {
    const json logged = json::parse(line);
    if (logged.contains("started")) {
      // Tested without waiting: the server itself must be gone by the time the check has answered.
      EXPECT_FALSE(corvandel::testing::process_alive(logged["started"]["pid"].get<pid_t>()));
    }
    // The group's kill reaches the orphaned grandchild a moment later; a
    // grandchild the kill missed would hold the test to its time-out.
    if (logged.contains("grandchild")) corvandel::testing::wait_until_dead(logged["grandchild"].get<pid_t>());
  }
}

TEST_F(McpCommands, TheHermesSnippetIsTheServersYaml) {
  // The result converts to a string, which throws if the command returned anything else.
  const std::string snippet =
      harness.result_of("mcp_hermes_snippet", {{"server", stdio_server("docs", {"-m"}, {"hermes"})}});
  EXPECT_TRUE(snippet.starts_with("mcp_servers:\n")) << snippet;
}

}  // namespace
