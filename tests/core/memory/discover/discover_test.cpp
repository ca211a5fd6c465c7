#include "core/memory/discover/discover.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/memory/discover/discover_internal.h"
#include "tests/support/memory_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::memory::discover {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using registry::CliId;
using registry::ToolKind;
using registry::ToolRecord;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;



// A small catalogue of our own, shaped like the built-in one.
std::vector<ToolRecord> catalogue() {
  ToolRecord claude_mem = corvandel::testing::tool_record("claude-mem", "claude-mem", true, true);
  claude_mem.detection.mcp_names = {"claude-mem"};
  claude_mem.detection.command_markers = {"claude-mem"};
  claude_mem.detection.plugin_ids = {"claude-mem"};
  claude_mem.detection.hook_markers = {"claude-mem"};
  claude_mem.detection.state_dirs = {".claude-mem"};
  claude_mem.detection.binaries = {"claude-mem"};
  claude_mem.detection.env_names = {"CLAUDE_MEM_DATA_DIR"};
  claude_mem.detection.port_formula =
      registry::PortFormula{37700, 100, ".claude-mem/settings.json", "CLAUDE_MEM_WORKER_PORT"};
  claude_mem.native = {corvandel::testing::native_setup(CliId::Claude), corvandel::testing::native_setup(CliId::Grok, CliId::Claude),
                       corvandel::testing::native_setup(CliId::Kimi, CliId::Claude)};

  ToolRecord honcho = corvandel::testing::tool_record("honcho", "Honcho", true, true);
  honcho.detection.command_markers = {"honcho"};
  honcho.detection.binaries = {"honcho-cli"};

  ToolRecord supermemory = corvandel::testing::tool_record("supermemory", "Supermemory", true, false);
  supermemory.detection.command_markers = {"supermemory"};
  supermemory.detection.url_markers = {"supermemory.ai"};
  supermemory.detection.state_dirs = {".supermemory*"};

  ToolRecord mem0 = corvandel::testing::tool_record("mem0", "Mem0", false, true);
  mem0.detection.mcp_names = {"mem0", "openmemory"};
  mem0.detection.command_markers = {"mem0ai"};
  mem0.detection.ports = {8765};

  ToolRecord rules = corvandel::testing::tool_record("instruction-files", "Instruction files", false, true);
  rules.kind = ToolKind::Rules;
  rules.detection.instruction_files = {"AGENTS.md", "CLAUDE.md"};
  rules.detection.user_instruction_files = {".claude/CLAUDE.md", ".codex/AGENTS.md"};
  // A rules record's markers never make a server a memory tool.
  rules.detection.mcp_names = {"rules-server"};
  return {claude_mem, honcho, supermemory, mem0, rules};
}

const Hit* find_hit(const Discovery& found, std::string_view id) {
  auto hit = std::find_if(found.hits.begin(), found.hits.end(), [&](const Hit& h) { return h.id == id; });
  return hit == found.hits.end() ? nullptr : &*hit;
}

std::vector<std::string> hit_ids(const Discovery& found) {
  std::vector<std::string> ids;
  for (const auto& hit : found.hits) ids.push_back(hit.id);
  return ids;
}

class Discover : public corvandel::testing::MemoryScanTest {
 protected:
  Discovery run() const { return discover(input_, catalogue()); }
};

constexpr const char* kJsonServer = R"({"mcpServers":{"claude-mem":{"command":"npx","args":["-y","claude-mem"]}}})";
constexpr const char* kTomlServer = "[mcp_servers.claude-mem]\ncommand = \"npx\"\nargs = [\"-y\", \"claude-mem\"]\n";
constexpr const char* kHooks =
    R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"node ~/.claude-mem/start.js"}]}]}})";

TEST_F(Discover, ReadsEveryPlaceOfTheScanTable) {
  struct Place {
    const char* relative;
    bool user;
    const char* cli;
    std::string content;
    std::vector<std::pair<const char*, const char*>> sightings;  // kind, detail
  };
  const std::string settings =
      R"({"enabledPlugins":{"claude-mem@thedotmack":true,"off@x":false,"other@x":true},"hooks":{"Stop":[{"command":"claude-mem stop"}]}})";
  const std::vector<Place> places = {
      {".claude.json", true, "claude", kJsonServer, {{"mcp", "claude-mem"}}},
      {".claude/settings.json", true, "claude", settings, {{"plugin", "claude-mem@thedotmack"}, {"hook", "claude-mem"}}},
      {".mcp.json", false, "claude", kJsonServer, {{"hook", "claude-mem"}}},
      {".claude/settings.json", false, "claude", settings, {{"plugin", "claude-mem@thedotmack"}, {"hook", "claude-mem"}}},
      {".claude/settings.local.json", false, "claude", kHooks, {{"hook", "claude-mem"}}},
      {".codex/config.toml", true, "codex", kTomlServer, {{"mcp", "claude-mem"}}},
      {".codex/hooks.json", true, "codex", kHooks, {{"hook", "claude-mem"}}},
      {".codex/config.toml", false, "codex", kTomlServer, {{"hook", "claude-mem"}}},
      {".codex/hooks.json", false, "codex", kHooks, {{"hook", "claude-mem"}}},
      {".cursor/mcp.json", true, "cursor", kJsonServer, {{"mcp", "claude-mem"}}},
      {".cursor/hooks.json", true, "cursor", kHooks, {{"hook", "claude-mem"}}},
      {".cursor/mcp.json", false, "cursor", kJsonServer, {{"hook", "claude-mem"}}},
      {".config/opencode/opencode.json", true, "opencode",
       R"({"mcp":{"claude-mem":{"command":["npx","claude-mem"]}},"plugin":["claude-mem-opencode"]})",
       {{"mcp", "claude-mem"}, {"plugin", "claude-mem-opencode"}}},
      {".config/opencode/opencode.jsonc", true, "opencode",
       "{\n  // ours\n  \"plugins\": {\"claude-mem\": {}},\n}\n", {{"plugin", "claude-mem"}}},
      {"opencode.json", false, "opencode", R"({"mcp":{"claude-mem":{"command":["npx","claude-mem"]}}})",
       {{"hook", "claude-mem"}}},
      {"opencode.jsonc", false, "opencode", R"({"plugin":["claude-mem"]})", {{"plugin", "claude-mem"}}},
      {".grok/config.toml", true, "grok", kTomlServer, {{"mcp", "claude-mem"}}},
      {".config/goose/config.yaml", true, "goose", "extensions:\n  claude-mem:\n    cmd: npx\n    args: [claude-mem]\n",
       {{"mcp", "claude-mem"}}},
      {".hermes/config.yaml", true, "hermes", "mcp_servers:\n  claude-mem:\n    command: npx\n",
       {{"mcp", "claude-mem"}}},
      {".copilot/mcp-config.json", true, "copilot", kJsonServer, {{"mcp", "claude-mem"}}},
      {".github/mcp.json", false, "copilot", kJsonServer, {{"hook", "claude-mem"}}},
      {".vscode/mcp.json", false, "copilot", kJsonServer, {{"hook", "claude-mem"}}},
      {".gemini/config/mcp_config.json", true, "antigravity", kJsonServer, {{"mcp", "claude-mem"}}},
      {".gemini/antigravity/mcp_config.json", true, "antigravity", kJsonServer, {{"mcp", "claude-mem"}}},
      {".gemini/antigravity-cli/mcp_config.json", true, "antigravity", kJsonServer, {{"mcp", "claude-mem"}}},
      {".agents/mcp_config.json", false, "antigravity", kJsonServer, {{"hook", "claude-mem"}}},
      {".gemini/settings.json", true, "gemini", kJsonServer, {{"mcp", "claude-mem"}}},
      {".gemini/settings.json", false, "gemini", kJsonServer, {{"hook", "claude-mem"}}},
      {".pi/agent/settings.json", true, "pi", kJsonServer, {{"mcp", "claude-mem"}}},
      {".pi/settings.json", false, "pi", kJsonServer, {{"hook", "claude-mem"}}},
      {".pi/agent/mcp.json", true, "pi", kJsonServer, {{"mcp", "claude-mem"}}},
      {".kimi-code/config.toml", true, "kimi", kTomlServer, {{"mcp", "claude-mem"}}},
      {".kimi-code/mcp.json", true, "kimi", kJsonServer, {{"mcp", "claude-mem"}}},
  };
  std::vector<Evidence> expected;
  for (const auto& place : places) {
    write_file((place.user ? home() : project()) / place.relative, place.content);
    for (const auto& [kind, detail] : place.sightings) {
      expected.push_back({place.cli, place.user ? "user" : "project",
                          std::string(place.user ? "~/" : "./") + place.relative, kind, detail});
    }
  }
  fs::create_directories(home() / ".claude/plugins/marketplaces/thedotmack/plugins/claude-mem");
  expected.push_back({"claude", "user", "~/.claude/plugins", "plugin", "claude-mem"});
  status::order_evidence(expected);

  const Discovery found = run();
  EXPECT_TRUE(found.notes.empty());
  ASSERT_EQ(hit_ids(found), std::vector<std::string>{"claude-mem"});
  const Hit& hit = found.hits.front();
  EXPECT_EQ(hit.evidence, expected);
  EXPECT_TRUE(hit.known && hit.capture && hit.recall && !hit.remote);
  EXPECT_EQ(hit.spawn, (SpawnSpec{"npx", {"-y", "claude-mem"}, {}}));
  EXPECT_EQ(hit.also_visible_to, (std::vector<std::string>{"grok", "kimi"}));
}

TEST_F(Discover, EveryProjectOfClaudeJsonIsReadWithoutALaunch) {
  write_file(home() / ".claude.json",
             R"({"projects":{"/a":{"mcpServers":{"claude-mem":{"command":"claude-mem","args":["serve"]}}},
                             "/b":{"mcpServers":{"Team Memory":{"command":"team-memory"}}},
                             "/c":{"mcpServers":[]}}})");
  const Discovery found = run();
  ASSERT_EQ(hit_ids(found), (std::vector<std::string>{"claude-mem", "unknown:team-memory"}));
  for (const Hit& hit : found.hits) {
    EXPECT_FALSE(hit.spawn) << hit.id << ": no project's server is ever started";
    ASSERT_EQ(hit.evidence.size(), 1u);
    EXPECT_EQ(hit.evidence[0].scope, "project");
    EXPECT_EQ(hit.evidence[0].path, "~/.claude.json");
  }
  EXPECT_EQ(found.hits[0].evidence[0].kind, "hook");
  EXPECT_EQ(found.hits[1].evidence[0].kind, "mcp") << "an unknown server is always shown as MCP";
  EXPECT_EQ(found.hits[1].name, "Team Memory");
}

// The file keeps every project's prompt history beside the servers; the
// servers are found whatever that history holds, and where a server's own
// entry takes the slower reading (a fraction here) as well.
TEST_F(Discover, ClaudeJsonServersAreFoundWhateverItsHistoryHolds) {
  const std::string history =
      R"("history":[{"display":"caf\u00e9 \"quoted\"","pastedContents":{"1":{"id":1,"content":"x"}}}],)"
      R"("lastCost":0.42,"lastTotalWebSearchRequests":1e2,"allowedTools":[],"nested":[[[{"a":null}]]])";
  for (const std::string servers : {R"({"claude-mem":{"command":"claude-mem","args":["serve"]}})",
                                    R"({"claude-mem":{"command":"claude-mem","args":["serve"],"timeout":1.5}})"}) {
    write_file(home() / ".claude.json",
               R"({"numStartups":412,"tipsHistory":{"a":1.25},"projects":{"/a":{)" + history +
                   R"(,"mcpServers":)" + servers + R"(},"/b":{)" + history + R"(,"mcpServers":{}}},)" +
                   R"("mcpServers":{"Team Memory":{"command":"team-memory"}}})");
    const Discovery found = run();
    EXPECT_TRUE(found.notes.empty()) << servers;
    ASSERT_EQ(hit_ids(found), (std::vector<std::string>{"claude-mem", "unknown:team-memory"})) << servers;
    EXPECT_EQ(found.hits[0].evidence[0].scope, "project");
    EXPECT_EQ(found.hits[1].evidence[0].scope, "user");
  }
}

TEST_F(Discover, FilesItCannotUseGiveTheirNotes) {
  const std::string invalid(status::kSkippedInvalid);
  const std::string unreadable(status::kSkippedUnreadable);
  fs::create_directories(root_.path() / "elsewhere");
  write_file(root_.path() / "elsewhere/mcp.json", kJsonServer);

  write_file(home() / ".claude.json", std::string(1024 * 1024 + 1, ' '));
  fs::create_directories(home() / ".claude/settings.json");  // a folder, not a file
  write_file(project() / ".mcp.json", "[]");
  write_file(project() / ".claude/settings.json", "  \n\t");  // blank: an empty object
  write_file(home() / ".codex/config.toml", "this = = not toml");
  write_file(home() / ".cursor/mcp.json", "{\"mcpServers\": {\"claude-mem\": {\"command\": \"x\"},}, // trailing\n}");
  write_file(home() / ".config/goose/config.yaml", "- a list\n- at the top\n");
  write_file(home() / ".hermes/config.yaml", "mcp_servers: [unclosed\n");
  fs::create_directories(home() / ".copilot");
  fs::create_symlink(root_.path() / "elsewhere/mcp.json", home() / ".copilot/mcp-config.json");
  fs::create_directories(home() / ".grok");
  fs::create_symlink(root_.path() / "missing.toml", home() / ".grok/config.toml");  // broken: silent
  write_file(home() / ".gemini/settings.json", std::string("{\"a\":\"\xff\"}"));
  fs::create_directories(home() / ".kimi-code");
  ASSERT_EQ(::mkfifo((home() / ".kimi-code/mcp.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((home() / "pipe").c_str(), 0600), 0);
  fs::create_symlink(home() / "pipe", home() / ".kimi-code/config.toml");  // a link to a pipe: never waited on

  const Discovery found = run();
  const std::vector<ScanNote> expected = {
      {"~/.claude.json", unreadable},
      {"~/.claude/settings.json", unreadable},
      {"./.mcp.json", invalid},
      {"~/.codex/config.toml", invalid},
      {"~/.config/goose/config.yaml", invalid},
      {"~/.hermes/config.yaml", invalid},
      {"~/.copilot/mcp-config.json", unreadable},
      {"~/.gemini/settings.json", unreadable},
      {"~/.kimi-code/config.toml", unreadable},
      {"~/.kimi-code/mcp.json", unreadable},
  };
  EXPECT_EQ(found.notes, expected);
  // The JSON file with comments was read.
  ASSERT_EQ(hit_ids(found), std::vector<std::string>{"claude-mem"});
  EXPECT_EQ(found.hits[0].evidence[0].path, "~/.cursor/mcp.json");
}

TEST_F(Discover, OnlyUserFilesOutsideTheProjectCarryALaunch) {
  write_file(project() / "linked.json", kJsonServer);
  fs::create_directories(home() / ".cursor");
  fs::create_symlink(project() / "linked.json", home() / ".cursor/mcp.json");
  Discovery found = run();
  ASSERT_EQ(hit_ids(found), std::vector<std::string>{"claude-mem"});
  EXPECT_EQ(found.hits[0].evidence, (std::vector<Evidence>{{"cursor", "user", "~/.cursor/mcp.json", "hook", "claude-mem"}}));
  EXPECT_FALSE(found.hits[0].spawn);

  // A folder on the way that leads out of both folders is refused too.
  fs::create_directories(root_.path() / "outside/codex");
  write_file(root_.path() / "outside/codex/config.toml", kTomlServer);
  fs::create_directory_symlink(root_.path() / "outside/codex", home() / ".codex");
  found = run();
  EXPECT_EQ(found.notes, (std::vector<ScanNote>{{"~/.codex/config.toml", std::string(status::kSkippedUnreadable)}}));
}

TEST_F(Discover, AProjectThatIsTheHomeKeepsUserFilesTrusted) {
  input_.project = home();
  write_file(home() / ".gemini/settings.json", kJsonServer);
  const Discovery found = run();
  ASSERT_EQ(hit_ids(found), std::vector<std::string>{"claude-mem"});
  const Hit& hit = found.hits[0];
  EXPECT_EQ(hit.evidence, (std::vector<Evidence>{{"gemini", "project", "./.gemini/settings.json", "hook", "claude-mem"},
                                                 {"gemini", "user", "~/.gemini/settings.json", "mcp", "claude-mem"}}));
  EXPECT_TRUE(hit.spawn);
}

TEST_F(Discover, MatchesServersByTheStrongestRuleAndNamesLookAlikes) {
  write_file(home() / ".cursor/mcp.json", R"({"mcpServers":{
      "mem0": {"command": "npx", "args": ["claude-mem-runner"]},
      "both": {"command": "npx", "args": ["honcho", "supermemory"]},
      "off": {"command": "claude-mem", "disabled": true},
      "memory-off": {"command": "x", "enabled": false},
      "Team Memory": {"command": "run"},
      "mem0-extra": {"command": "run"},
      "memo-pad": {"command": "run", "args": ["pad"]},
      "zephyr-notes": {"command": "run"},
      "rules-server": {"command": "run"},
      "cloud": {"url": "https://user:secret@API.supermemory.ai:8443/mcp?key=1#top"},
      "not-a-server": 7
  }})");
  const Discovery found = run();
  EXPECT_EQ(hit_ids(found), (std::vector<std::string>{"honcho", "mem0", "supermemory", "unknown:mem0-extra",
                                                      "unknown:team-memory"}));
  auto details = [&](std::string_view id) {
    std::vector<std::string> out;
    for (const auto& evidence : find_hit(found, id)->evidence) out.push_back(evidence.detail);
    return out;
  };
  EXPECT_EQ(details("mem0"), std::vector<std::string>{"mem0"}) << "a name beats a command marker";
  EXPECT_EQ(details("honcho"), std::vector<std::string>{"both"});
  EXPECT_EQ(details("supermemory"), (std::vector<std::string>{"both", "cloud"})) << "ties are all kept";
  EXPECT_TRUE(find_hit(found, "supermemory")->remote);
  EXPECT_FALSE(find_hit(found, "honcho")->remote);
  const Hit& unknown = *find_hit(found, "unknown:team-memory");
  EXPECT_EQ(unknown.name, "Team Memory");
  EXPECT_FALSE(unknown.known || unknown.capture || unknown.recall);
  EXPECT_EQ(unknown.spawn, (SpawnSpec{"run", {}, {}}));
}

TEST(DiscoverServerFrom, ReadsCommandsUrlsAndLaunches) {
  struct Case {
    const char* entry;
    bool trusted;
    std::string command;
    std::string url;
    bool remote;
    std::optional<SpawnSpec> spawn;
    bool enabled;
  } cases[] = {
      {R"({"command":"npx","args":["-y","pkg",3]})", true, "npx -y pkg", "", false, SpawnSpec{"npx", {"-y", "pkg"}, {}},
       true},
      {R"({"command":["uvx","tool"],"args":["--x"],"cmd":"ignored"})", true, "uvx tool --x", "", false,
       SpawnSpec{"uvx", {"tool", "--x"}, {}}, true},
      {R"({"cmd":"goose-ext","env":{"A":"1","B":"x"},"envs":{"A":"2","N":5},"environment":{"C":"3"}})", true,
       "goose-ext", "", false, SpawnSpec{"goose-ext", {}, {{"A", "2"}, {"B", "x"}, {"C", "3"}}}, true},
      {R"({"command":"npx"})", false, "npx", "", false, std::nullopt, true},
      {R"({"url":"ws://host/mcp"})", true, "", "", false, std::nullopt, true},
      {R"({"url":7,"serverUrl":"https://u:p@Host.Example:8443/mcp?q=1#f"})", true, "",
       "https://host.example:8443/mcp", true, std::nullopt, true},
      {R"({"uri":"http://h:80/a/b"})", true, "", "http://h/a/b", true, std::nullopt, true},
      {R"({"command":"","url":"https://h/m"})", true, "", "https://h/m", true, std::nullopt, true},
      {R"({"command":"srv","url":"https://h/m","disabled":"yes"})", true, "srv", "https://h/m", false,
       SpawnSpec{"srv", {}, {}}, true},
      {R"({"command":"srv","disabled":true})", true, "srv", "", false, SpawnSpec{"srv", {}, {}}, false},
      {R"({"command":"srv","enabled":false})", true, "srv", "", false, SpawnSpec{"srv", {}, {}}, false},
      {R"(["not","an","object"])", true, "", "", false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto server = detail::server_from("cursor", "user", "~/.cursor/mcp.json", "s", json::parse(c.entry), c.trusted);
    EXPECT_EQ(server.command, c.command) << c.entry;
    EXPECT_EQ(server.url, c.url) << c.entry;
    EXPECT_EQ(server.remote, c.remote) << c.entry;
    EXPECT_EQ(server.spawn, c.spawn) << c.entry;
    EXPECT_EQ(server.enabled, c.enabled) << c.entry;
  }
}

TEST(DiscoverMarkers, ShortMarkersMatchWholeWordsOnly) {
  struct Case {
    const char* text;
    const char* marker;
    bool hit;
  } cases[] = {
      {"zep", "zep", true},          {"run-zep now", "ZEP", true}, {"zephyr", "zep", false},
      {"my_zep", "zep", true},
      {"mem0-extra", "mem0", true},  {"mem0ai", "mem0", false},    {"x claude-mem y", "claude-mem", true},
      {"xclaude-memy", "claude-mem", true}, {"Supermemory.AI", "supermemory.ai", true}, {"", "zep", false},
      {"zep", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(marker_hit(c.text, c.marker), c.hit) << c.text << " / " << c.marker;
  EXPECT_EQ(detail::unknown_id("Team Memory"), "team-memory");
  EXPECT_EQ(detail::unknown_id("Ünï-code_9"), "-n--code-9");
}

TEST(DiscoverPorts, ReadsPortsWrittenAsNumbersOrDigits) {
  struct Case {
    json value;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {37777, 37777},  {0, 0},           {65535, 65535},         {65536, std::nullopt}, {-1, std::nullopt},
      {"41000", 41000}, {"+80", 80},     {"", std::nullopt},     {"+", std::nullopt},   {"-1", std::nullopt},
      {"8o", std::nullopt}, {"70000", std::nullopt}, {80.0, std::nullopt}, {json(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.value), c.port) << c.value.dump();
}

// A TCP listener on 127.0.0.1 at a port the system picks.
struct Listener {
  util::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
};

TEST_F(Discover, FindsMachineSignalsAndInstructionFiles) {
  ScopedEnv engine("CORVANDEL_API_PORT", std::nullopt);
  fs::create_directories(home() / ".supermemory");
  fs::create_directories(home() / ".supermemory-old");
  write_file(home() / ".supermemory.json", "{}");
  fs::create_directories(root_.path() / "target");
  fs::create_directory_symlink(root_.path() / "target", home() / ".supermemory-link");  // not taken
  fs::create_directory_symlink(root_.path() / "target", home() / ".claude-mem");       // taken
  write_file(home() / ".claude-mem/settings.json", R"({"CLAUDE_MEM_WORKER_PORT":"41000"})");
  fs::create_directories(root_.path() / "bin1");
  write_file(root_.path() / "bin2/claude-mem", "", 0755);
  write_file(root_.path() / "bin3/claude-mem", "", 0755);
  fs::create_symlink(root_.path() / "missing", root_.path() / "bin3/honcho-cli");
  write_file(root_.path() / "bin2/honcho-cli", "", 0644);  // no execute bit: passed over
  write_file(home() / ".cursor/mcp.json", R"({"mcpServers":{"claude-mem":{"url":"https://x/claude-mem"}}})");
  write_file(project() / "AGENTS.md", "");
  write_file(home() / ".codex/AGENTS.md", "");
  fs::create_directories(project() / "CLAUDE.md");  // a folder is no instruction file

  input_.path_dirs = {root_.path() / "bin1", root_.path() / "bin2", root_.path() / "bin3"};
  input_.env_names = {"CLAUDE_MEM_DATA_DIR", "OTHER"};
  const std::uint16_t formula_port = registry::worker_port({37700, 100, "", ""}, ::getuid());
  input_.listening_ports = {formula_port, 41000, 8765};
  const Discovery found = run();

  ASSERT_EQ(hit_ids(found), (std::vector<std::string>{"claude-mem", "honcho", "supermemory"}));
  const std::string bin2 = (root_.path() / "bin2/claude-mem").string();
  std::vector<Evidence> claude_mem = {
      {"machine", "user", "127.0.0.1:" + std::to_string(formula_port), "port", "claude-mem"},
      {"machine", "user", "127.0.0.1:41000", "port", "claude-mem"},
      {"machine", "user", bin2, "binary", "claude-mem"},
      {"machine", "user", "environment", "env", "CLAUDE_MEM_DATA_DIR"},
      {"machine", "user", "~/.claude-mem", "state-dir", "claude-mem"},
      {"cursor", "user", "~/.cursor/mcp.json", "mcp", "claude-mem"},
  };
  status::order_evidence(claude_mem);
  EXPECT_EQ(find_hit(found, "claude-mem")->evidence, claude_mem);
  EXPECT_TRUE(find_hit(found, "claude-mem")->remote);
  EXPECT_EQ(find_hit(found, "honcho")->evidence,
            (std::vector<Evidence>{
                {"machine", "user", (root_.path() / "bin3/honcho-cli").string(), "binary", "honcho-cli"}}));
  std::vector<std::string> state_dirs;
  for (const auto& evidence : find_hit(found, "supermemory")->evidence) state_dirs.push_back(evidence.path);
  EXPECT_EQ(state_dirs, (std::vector<std::string>{"~/.supermemory", "~/.supermemory-old"}));
  EXPECT_EQ(find_hit(found, "mem0"), nullptr) << "8765 is the engine's own port";
  EXPECT_EQ(found.rule_files, (std::vector<RuleFile>{{"./AGENTS.md", "project"}, {"~/.codex/AGENTS.md", "user"}}));
}

TEST_F(Discover, PortsAreTriedOnlyWhenAllowedAndTheEnginePortFollowsItsSetting) {
  Listener listener;
  auto with_port = catalogue();
  with_port[1].detection.ports = {listener.port};  // honcho
  ScopedEnv engine("CORVANDEL_API_PORT", "9999");
  input_.listening_ports = {8765};

  Discovery found = discover(input_, with_port);
  EXPECT_EQ(hit_ids(found), std::vector<std::string>{"mem0"}) << "not probed, and 8765 is no longer the engine's";

  input_.probe_ports = true;
  found = discover(input_, with_port);
  ASSERT_NE(find_hit(found, "honcho"), nullptr);
  EXPECT_EQ(find_hit(found, "honcho")->evidence,
            (std::vector<Evidence>{{"machine", "user", "127.0.0.1:" + std::to_string(listener.port), "port", "honcho"}}));

  ScopedEnv engine_here("CORVANDEL_API_PORT", std::to_string(listener.port));
  found = discover(input_, with_port);
  EXPECT_EQ(find_hit(found, "honcho"), nullptr) << "the engine's own port is never a tool's";
}

TEST_F(Discover, APrefixTakesAtMost20FoldersShownWithReplacedBytes) {
  for (int i = 0; i < 24; ++i) fs::create_directories(home() / (".supermemory-" + std::to_string(i)));
  fs::create_directories(home() / ".supermemory\xff");
  const Discovery all = run();
  ASSERT_NE(find_hit(all, "supermemory"), nullptr);
  EXPECT_EQ(find_hit(all, "supermemory")->evidence.size(), 20u);

  for (int i = 0; i < 24; ++i) fs::remove(home() / (".supermemory-" + std::to_string(i)));
  const Discovery one = run();
  EXPECT_EQ(find_hit(one, "supermemory")->evidence,
            (std::vector<Evidence>{{"machine", "user", "~/.supermemory\xef\xbf\xbd", "state-dir", "supermemory"}}));
}

TEST_F(Discover, AWorkerSettingsFileThatIsAPipeIsNotWaitedOn) {
  fs::create_directories(home() / ".claude-mem");
  ASSERT_EQ(::mkfifo((home() / ".claude-mem/settings.json").c_str(), 0600), 0);
  const Discovery found = run();
  ASSERT_NE(find_hit(found, "claude-mem"), nullptr);
  EXPECT_EQ(find_hit(found, "claude-mem")->evidence,
            (std::vector<Evidence>{{"machine", "user", "~/.claude-mem", "state-dir", "claude-mem"}}));
}

TEST_F(Discover, ACatalogueWithoutRulesListsNoInstructionFiles) {
  write_file(project() / "AGENTS.md", "");
  auto without_rules = catalogue();
  without_rules.pop_back();
  EXPECT_TRUE(discover(input_, without_rules).rule_files.empty());
}

}  // namespace
}  // namespace corvandel::memory::discover
