/*
 * Runs the status report from configuration files on disk to the finished candidates, notes,
 * decision and bridge line. The fixture tests write files into a temporary home or project, script
 * the answers of servers, and then call report(), which uses a small catalogue and a fake probe.
 * The StatusAt tests go through status_at() instead, with the process environment and, in one
 * case, a real server process. Files, answers and environment variables must be in place before
 * the report is made, because it reads them while it runs.
 */
#include "core/memory/status/status.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dot/memory/memory.h"
#include "core/memory/status/status_internal.h"
#include "tests/support/memory_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::memory::status {
namespace {

namespace fs = std::filesystem;
using registry::CliId;
using registry::ToolRecord;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;


// Three tools recognisable by their tool names, one of them (claude-mem)
// also by its state folder.
load::Catalogue catalogue() {
  ToolRecord claude_mem = corvandel::testing::tool_record("claude-mem", "claude-mem", true, true);
  claude_mem.detection.mcp_names = {"claude-mem"};
  claude_mem.detection.state_dirs = {".claude-mem"};
  claude_mem.detection.tools_list_markers = {"search", "timeline"};
  // The Grok setup is given together with Claude. The tests count on this pair: a claude-mem
  // server found in the Claude file is also visible to grok, while one found only in the Cursor
  // file is visible to nobody else.
  claude_mem.native = {corvandel::testing::native_setup(CliId::Claude), corvandel::testing::native_setup(CliId::Grok, CliId::Claude)};
  ToolRecord gbrain = corvandel::testing::tool_record("gbrain", "GBrain", true, true);
  // No marker belongs to two tools, so a server whose names fit more than one tool must really
  // offer both sets, as graph-srv does below.
  gbrain.detection.tools_list_markers = {"recall", "remember"};
  ToolRecord graph = corvandel::testing::tool_record("mcp-memory", "MCP memory", true, true);
  graph.detection.tools_list_markers = {"create_entities", "search_nodes"};
  return {claude_mem, gbrain, graph};
}

// Returns a reference into the report, so the report must outlive it; a temporary must not be
// passed. A missing id throws, which ends the test with the id in the message.
const Candidate& candidate(const StatusReport& report, std::string_view id) {
  for (const auto& c : report.candidates) {
    if (c.id == id) return c;
  }
  throw std::runtime_error("no candidate " + std::string(id));
}

// Holds the scripted servers and a log of which ones were started. Tests fill answers_ before
// calling report() and read probed_ after it.
class Status : public corvandel::testing::MemoryScanTest {
 protected:
  StatusReport report(bool check) {
    StatusOptions options;
    options.check = check;
    // Stands in for starting a server. Every call is logged first, even one that fails, so probed_
    // shows each attempt and not just the successes.
    options.probe = [this](const discover::SpawnSpec& spawn) -> tools_list::Listed {
      probed_.push_back(spawn.program);
      auto answer = answers_.find(spawn.program);
      // A program without a scripted answer acts like a server whose tools could not be read. That
      // differs from an empty list, which is a successful answer with no tools: broken-srv takes
      // the first path, empty-srv the second.
      if (answer == answers_.end()) return tl::unexpected(std::string(tools_list::kCouldNotRead));
      return answer->second;
    };
    return detail::status_with(catalogue(), input_, options);
  }

  std::map<std::string, std::vector<std::string>> answers_;
  // In call order, and compared that way, so a change in the order of probing fails the check
  // test.
  std::vector<std::string> probed_;
};

// One server for each way a check can go: known by its name, recognised by its tools, matching two
// tools, answering with nothing, failing, started through npx, and reached by URL. Only the first
// is known without a check.
constexpr const char* kServers = R"({"mcpServers":{
    "claude-mem": {"command": "npx", "args": ["claude-mem"]},
    "notes-memory": {"command": "notes-srv", "env": {"NOTES_DIR": "/n"}},
    "graph-memory": {"command": "graph-srv"},
    "empty-memory": {"command": "empty-srv"},
    "broken-memory": {"command": "broken-srv"},
    "npx-memory": {"command": "npx", "args": ["some-memory"]},
    "cloud-memory": {"url": "https://memory.example/mcp"}
}})";

// With check off the probe must not run at all. Of the seven candidates, claude-mem is known and
// carries no note; the other six carry kNotChecked and the badge "none", since nothing has been
// learned about them.
TEST_F(Status, WithoutACheckOnlyUnknownToolsAskToBeChecked) {
  write_file(home() / ".claude.json", kServers);
  const StatusReport result = report(false);
  EXPECT_FALSE(result.checked);
  EXPECT_TRUE(probed_.empty());
  ASSERT_EQ(result.candidates.size(), 7u);
  for (const auto& c : result.candidates) {
    if (c.known) {
      EXPECT_EQ(c.check_note, std::nullopt) << c.id;
    } else {
      EXPECT_EQ(c.check_note, std::string(kNotChecked)) << c.id;
      EXPECT_EQ(c.badge, "none") << c.id;
    }
  }
  const Candidate& known = candidate(result, "claude-mem");
  EXPECT_EQ(known.badge, "capture+recall");
  EXPECT_EQ(known.also_visible_to, std::vector<std::string>{"grok"});
  // The launch data keeps the environment from the configuration file, which the server may need
  // when a later check starts it.
  EXPECT_EQ(candidate(result, "unknown:notes-memory").launch,
            (discover::SpawnSpec{"notes-srv", {}, {{"NOTES_DIR", "/n"}}}));
  // The decision has to rest on the same names the report shows, so it is worked out again here
  // from the finished candidates.
  std::vector<std::string> names;
  for (const auto& c : result.candidates) names.push_back(c.name);
  EXPECT_EQ(result.decision, decide::decide(names));
}

TEST_F(Status, ACheckReadsToolNamesOfUserBinariesAndRecognisesCatalogueTools) {
  write_file(home() / ".claude.json", kServers);
  // This server could be started just like the others, but it comes from the project's file and
  // not from the user's own, so it must be left alone.
  write_file(project() / ".mcp.json", R"({"mcpServers":{"project-memory":{"command":"project-srv"}}})");
  fs::create_directories(home() / ".claude-mem");
  // Matching ignores case, since the marker is "timeline", and an additional name does not prevent
  // it. The reported tools keep the server's own spelling.
  answers_["notes-srv"] = {"search", "TIMELINE", "get_observations"};
  // Holds both markers of GBrain and both of MCP memory, so neither tool can be chosen.
  answers_["graph-srv"] = {"recall", "remember", "create_entities", "search_nodes"};
  answers_["empty-srv"] = {};

  const StatusReport result = report(true);
  EXPECT_TRUE(result.checked);
  // The order is alphabetical, not that of kServers, where notes-memory comes first and
  // broken-memory after empty-memory.
  EXPECT_EQ(probed_, (std::vector<std::string>{"broken-srv", "empty-srv", "graph-srv", "notes-srv"}))
      << "nothing else is started: not npx, not a URL, not a project's server";

  // The notes server turned out to be claude-mem and joined the sightings
  // of the state folder and the named server.
  const Candidate& claude_mem = candidate(result, "claude-mem");
  EXPECT_EQ(claude_mem.check_note, "Tool names match claude-mem. No tool was called.");
  EXPECT_EQ(claude_mem.tools, (std::vector<std::string>{"search", "TIMELINE", "get_observations"}));
  std::vector<std::string> details;
  for (const auto& evidence : claude_mem.evidence) details.push_back(evidence.path + " " + evidence.detail);
  // The state folder sorts before the configuration file because '-' (0x2D) is less than '.'
  // (0x2E). The two records from ~/.claude.json share a path and differ only in the server's name.
  EXPECT_EQ(details, (std::vector<std::string>{"~/.claude-mem claude-mem", "~/.claude.json claude-mem",
                                               "~/.claude.json notes-memory"}));
  EXPECT_EQ(claude_mem.also_visible_to, std::vector<std::string>{"grok"});
  for (const auto& c : result.candidates) EXPECT_NE(c.id, "unknown:notes-memory");

  const Candidate& graph = candidate(result, "unknown:graph-memory");
  EXPECT_FALSE(graph.known) << "names of two catalogue tools decide nothing";
  // The badge comes from the tool names, so a server can show capture and recall while it stays
  // unknown.
  EXPECT_EQ(graph.badge, "capture+recall");
  EXPECT_EQ(graph.check_note, std::string(kNamesRead));

  const Candidate& empty = candidate(result, "unknown:empty-memory");
  EXPECT_EQ(empty.badge, "none");
  // An empty answer still counts as read; only the badge shows that nothing useful was found.
  EXPECT_EQ(empty.check_note, std::string(kNamesRead));

  EXPECT_EQ(candidate(result, "unknown:broken-memory").check_note, std::string(tools_list::kCouldNotRead));
  for (const char* id : {"unknown:npx-memory", "unknown:cloud-memory", "unknown:project-memory"}) {
    EXPECT_EQ(candidate(result, id).check_note, std::string(tools_list::kLeftAlone)) << id;
  }
}

// Here there is no known candidate to fold into, so the server's own entry has to take over the
// catalogue's id, name and flags. The decision then sees claude-mem and not notes-memory.
TEST_F(Status, AReclassifiedServerWithoutAnEarlierSightingTakesTheMatchNote) {
  write_file(home() / ".cursor/mcp.json", R"({"mcpServers":{"notes-memory":{"command":"notes-srv"}}})");
  answers_["notes-srv"] = {"search", "timeline"};
  const StatusReport result = report(true);
  ASSERT_EQ(result.candidates.size(), 1u);
  const Candidate& only = result.candidates[0];
  EXPECT_EQ(only.id, "claude-mem");
  EXPECT_EQ(only.name, "claude-mem");
  EXPECT_TRUE(only.known);
  EXPECT_EQ(only.badge, "capture+recall");
  EXPECT_EQ(only.check_note, "Tool names match claude-mem. No tool was called.");
  EXPECT_TRUE(only.also_visible_to.empty()) << "seen by cursor, which inherits nothing";
  EXPECT_EQ(result.decision, decide::decide({"claude-mem"}));
}

// A server is configured and a check is asked for, yet the result equals unavailable_report() in
// full: no candidates, and checked is false. The probe is null, which is fine as long as nothing
// is probed.
TEST_F(Status, ACatalogueThatFailedGivesTheRegistryNote) {
  write_file(home() / ".claude.json", kServers);
  const Result<load::Catalogue> failed = fail("claude-mem.toml: broken");
  const StatusReport result = detail::status_with(failed, input_, StatusOptions{nullptr, true});
  EXPECT_EQ(result, unavailable_report());
}

// Spaces are trimmed around the value and after "mcp:". A blank value, an "mcp:" without an
// address and an ftp address all mean off. Case matters: "files" is the local store, while "Files"
// is treated as the name of a tool.
TEST(BridgeLine, WordsEveryDecisionOfTheBackendText) {
  TempDir home;
  // The port is unset and the data folder points to a place this test never creates. Otherwise a
  // claude-mem worker on the machine that runs the tests could change the last case.
  ScopedEnv port("CLAUDE_MEM_WORKER_PORT", std::nullopt);
  ScopedEnv data("CLAUDE_MEM_DATA_DIR", (home.path() / "claude-mem").string());
  const std::string mirror = " uses the local files mirror. ";
  const std::string vendor_store = " Vendor-captured notes remain in the vendor store.";
  const std::string no_transport = "No supported automatic vendor transport (including stdio and hosted vendor APIs).";
  struct Case {
    const char* backend;
    std::string line;
  } cases[] = {
      {"", "Memory bridge is off."},
      {" \t", "Memory bridge is off."},
      {"mcp:", "Memory bridge is off."},
      {"mcp:ftp://host/mcp", "Memory bridge is off."},
      {"files", "Memory bridge uses local files."},
      {" mcp:  https://memory.example/mcp ", "Memory bridge uses the configured HTTP MCP endpoint."},
      {" mem0 ", "Memory bridge for mem0" + mirror + no_transport + vendor_store},
      {"Files", "Memory bridge for Files" + mirror + no_transport + vendor_store},
      {"claude-mem",
       "Memory bridge for claude-mem" + mirror + "A ready local claude-mem worker (v13.25.3 or newer) is unavailable." +
           vendor_store},
  };
  for (const auto& c : cases) EXPECT_EQ(backend_sentence(c.backend, home.path()), c.line) << c.backend;
}

// The whole report as the window gets it: the real catalogue, PATH and the
// environment of this process, the configured bridge, and a real server
// checked through the tool-list probe.
TEST(StatusAt, ChecksAUserServerOnPathAndTellsTheBridge) {
  TempDir root;
  const fs::path home = root.path() / "home";
  const fs::path project = root.path() / "project";
  fs::create_directories(project);
  // Puts an empty file in place so that bin exists, because copy_file creates no folders. The copy
  // then needs overwrite_existing, or it would fail on that file.
  write_file(root.path() / "bin/notes-server", "");
  fs::copy_file(CORVANDEL_FAKE_MCP_SERVER, root.path() / "bin/notes-server", fs::copy_options::overwrite_existing);
  fs::permissions(root.path() / "bin/notes-server", fs::perms(0755));
  write_file(home / ".cursor/mcp.json",
             R"({"mcpServers":{"team-memory":{"command":"notes-server","args":["tools","add_note","find_note"]}}})");
  write_file(root.path() / "corvandel/config.toml", "[memory]\nbackend = \"files\"\n");
  // With only this folder on PATH, the bare command "notes-server" can resolve to nothing but the
  // copy above, whatever else is installed.
  ScopedEnv path("PATH", (root.path() / "bin").string());
  ScopedEnv corvandel_home("CORVANDEL_HOME", (root.path() / "corvandel").string());

  StatusReport checked = status_at(home, project, true);
  EXPECT_TRUE(checked.checked);
  EXPECT_EQ(checked.bridge, "Memory bridge uses local files.");
  const Candidate& team = candidate(checked, "unknown:team-memory");
  EXPECT_EQ(team.tools, (std::vector<std::string>{"add_note", "find_note"}));
  EXPECT_EQ(team.badge, "capture+recall");
  EXPECT_EQ(team.check_note, std::string(kNamesRead));

  // A table header without its closing bracket is not valid TOML. Only the bridge line may suffer:
  // the scan still has to list team-memory, now with the note for a server that was not checked.
  write_file(root.path() / "corvandel/config.toml", "[memory\n");
  const StatusReport unchecked = status_at(home, project, false);
  EXPECT_EQ(unchecked.bridge, "Memory bridge settings could not be loaded.");
  EXPECT_EQ(candidate(unchecked, "unknown:team-memory").check_note, std::string(kNotChecked));
  EXPECT_EQ(corvandel::testing::read_file(root.path() / "corvandel/config.toml"), "[memory\n") << "the report changes no file";
}

// A hand edit of dot's memory set aside by a read shows in the memory view,
// beside the user's memory and beside the project's, each with its reason.
TEST(StatusAt, NamesTheMemoryFilesSetAsideAndWhy) {
  TempDir root;
  const fs::path home = root.path() / "home";
  const fs::path project = root.path() / "project";
  fs::create_directories(home);
  fs::create_directories(project);
  ScopedEnv corvandel_home("CORVANDEL_HOME", (root.path() / "corvandel").string());
  ScopedEnv path("PATH", (root.path() / "bin").string());
  // Must come after CORVANDEL_HOME is set, since user_path() takes no argument and the user's file
  // is expected below that folder.
  const dot::memory::MemoryFile files[] = {dot::memory::user_path(), dot::memory::project_file(project)};
  for (const dot::memory::MemoryFile& file : files) {
    // Both memories are first written in the regular way, so the raw writes that follow act as
    // hand edits of existing files.
    ASSERT_TRUE(dot::memory::apply(file, dot::memory::kProjectLineLimit, {{"a", "1"}}));
  }
  // In UTF-8 the byte 0xE9 opens a sequence of three bytes, and the line feed after it cannot
  // continue one, so the whole file is invalid.
  write_file(files[0].path, "- a: 1\n- mine: caf\xe9\n");
  // One byte over the limit, 65537 in all, and plain ASCII, so size is the only possible reason.
  write_file(files[1].path, std::string(dot::memory::kFileSizeLimit + 1, '#'));
  // This read sets the bad file aside, so it must run before the report. It still succeeds,
  // although the content was refused.
  for (const dot::memory::MemoryFile& file : files) ASSERT_TRUE(dot::memory::read(file));

  const StatusReport report = status_at(home, project, false);
  // An ASSERT, because the loop below indexes the notes. The user's file is expected first, then
  // the project's.
  ASSERT_EQ(report.notes.size(), 2u);
  const struct {
    fs::path folder;
    std::string why;
    std::string reason;
  } expected[] = {{root.path() / "corvandel", "not-utf-8", "(it is not valid UTF-8)"},
                  {project / ".corvandel", "too-large", "(it is over 65536 bytes)"}};
  for (std::size_t at = 0; at < 2; ++at) {
    const fs::path copy = report.notes[at].path;
    EXPECT_EQ(copy.parent_path(), expected[at].folder);
    // Only the beginning of the name is fixed, for example "memory.md.too-large-"; what follows
    // the dash is not checked.
    EXPECT_TRUE(copy.filename().string().starts_with("memory.md." + expected[at].why + "-")) << copy;
    EXPECT_TRUE(fs::is_regular_file(copy)) << copy;
    EXPECT_NE(report.notes[at].message.find(expected[at].reason), std::string::npos) << report.notes[at].message;
  }
}

}  // namespace
}  // namespace corvandel::memory::status
