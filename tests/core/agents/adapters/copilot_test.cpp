/*
 * Checks how Copilot session folders are listed, how the newest one is chosen and how an event log
 * becomes a handoff document. Each session is a folder under session-state: its workspace.yaml
 * ties it to a workspace and its events.jsonl holds the conversation. Listing takes its times from
 * the log, while the newest lookup goes by the folder's own modification time, so the fixture can
 * set the two separately. Extraction needs just a session reference with a log path, and it treats
 * a missing or damaged log as less content, not as an error.
 */
#include "core/agents/adapters/adapters_internal.h"
#include "core/agents/adapters/copilot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/shared.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::adapters::copilot {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using model::Fidelity;
using model::HandoffMessage;
using model::Role;
using nlohmann::json;
using corvandel::testing::at_second;
using corvandel::testing::JsonlFile;

// Extraction attaches this sentence even when it found no messages, so tests expect it as the only
// limitation and not as a count of losses.
constexpr std::string_view kLimitation =
    "Copilot conversation text was extracted defensively from a versioned event schema; tool and unknown event "
    "types were omitted.";

// Every test gets its own home and workspace. The session-state folder appears only once a test
// writes a session, which lets the missing-store case start clean.
class CopilotStore : public ::testing::Test {
 protected:
  CopilotStore() {
    fs::create_directories(workspace);
    install.agent = AgentName::Copilot;
    install.config_dir = home / ".copilot";
  }

  fs::path state() const { return install.config_dir / "session-state"; }

  // A session folder whose workspace.yaml names `cwd`; its events log and
  // the folder get the given times.
  fs::path session(const std::string& id, const std::string& cwd, std::optional<corvandel::testing::FileTime> folder_time = {},
                   std::optional<corvandel::testing::FileTime> events_time = {}) {
    fs::path dir = state() / id;
    corvandel::testing::write_file(dir / "workspace.yaml", "id: " + id + "\ncwd: " + cwd + "\nbranch: main\n");
    JsonlFile()
        .record(json{{"type", "user.message"}, {"data", {{"content", "hi " + id}}}})
        .write(dir / "events.jsonl", events_time);
    // Has to come last: creating files inside a folder updates that folder's modification time and
    // would overwrite the value set here.
    if (folder_time) corvandel::testing::set_mtime(dir, *folder_time);
    return dir;
  }

  Result<inventory::SessionInventory> list() {
    return inventory::workspace_session_inventory(AgentName::Copilot, install, workspace);
  }

  // Declared first because the workspace path is built from it during member initialization.
  corvandel::testing::TempDir home;
  fs::path workspace = home / "work/app";
  model::AgentInstall install;
};

// The folder is found by a line rule and not by a YAML parser, which is why nesting is ignored and
// an indented "path" still counts.
TEST(CopilotWorkspaceYaml, FolderLineRule) {
  struct Case {
    std::string text;
    std::optional<std::string> folder;
  };
  // The first line with a known key decides, even when its value is empty: "cwd:" followed by
  // "path: /later" gives "" and not "/later". Quotes, tabs, trailing blanks and a carriage return
  // are stripped, keys are case-sensitive, and "~" is returned unexpanded.
  const Case cases[] = {
      {"id: x\ncwd: /w/app\n", "/w/app"},
      {"cwd: \"/w/quoted\"\r\n", "/w/quoted"},
      {"working_directory: '/w/single'", "/w/single"},
      {"working-directory:\t/w/dash  ", "/w/dash"},
      {"  workspace : ~/proj", "~/proj"},
      {"session:\n  path: /nested", "/nested"},
      {"cwd:\npath: /later", ""},
      // Only the first colon counts: this line's key is "name".
      {"name: cwd: /w\nworking_dir: /second", "/second"},
      {"Cwd: /w\ncwd /w\n# cwd\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cwd_from_workspace_yaml(c.text), c.folder) << c.text;
}

// Separates what is listed from what is merely seen. A folder of another workspace or one without
// a yaml is seen only, while a stray file and a symlinked folder are neither.
TEST_F(CopilotStore, ListsTheWorkspaceAndSeesEverySessionFolder) {
  session("b-second", workspace.string(), {}, at_second(20));
  // The quoted cwd must match the workspace just like the plain one.
  session("a-first", "\"" + workspace.string() + "\"", {}, at_second(10));
  session("foreign", "/elsewhere");
  fs::create_directories(state() / "no-yaml");
  corvandel::testing::write_file(state() / "stray-file", "cwd: " + workspace.string());
  // The "../" places the folder beside session-state, so it can be reached only through the
  // symlink made next.
  fs::path outside = session("../linked-target", workspace.string()).lexically_normal();
  fs::create_directory_symlink(outside, state() / "linked");
  // A session folder without its log is still listed, at the epoch.
  corvandel::testing::write_file(state() / "c-no-log/workspace.yaml", "cwd: " + workspace.string());

  auto listed = list();
  ASSERT_TRUE(listed) << listed.error().full_message();
  std::vector<std::string> ids;
  for (const auto& s : listed->sessions) ids.push_back(s.id);
  // The order follows the id and not the time: c-no-log has the earliest time of the three but
  // comes last.
  EXPECT_EQ(ids, (std::vector<std::string>{"a-first", "b-second", "c-no-log"}));
  EXPECT_EQ(listed->sessions[0].native_path, state() / "a-first/events.jsonl");
  EXPECT_EQ(listed->sessions[0].cwd, workspace);
  // This is the log's time; no folder time was set for this session.
  EXPECT_EQ(listed->sessions[1].updated_at, at_second(20));
  EXPECT_EQ(listed->sessions[2].updated_at, std::chrono::system_clock::time_point{});
  EXPECT_FALSE(listed->sessions[0].title);
  // Paths are built from the folder name, so no-yaml and c-no-log are expected here although
  // neither has an events.jsonl on disk.
  std::set<fs::path> seen;
  for (const char* id : {"a-first", "b-second", "foreign", "no-yaml", "c-no-log"})
    seen.insert(state() / id / "events.jsonl");
  EXPECT_EQ(listed->seen_paths, seen);
}

// The listing refuses to return a partial result when a session's yaml cannot be read, whereas the
// newest lookup goes on without that session.
TEST_F(CopilotStore, MissingStoreIsEmptyAndAnUnreadableYamlFailsTheListing) {
  auto empty = list();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sessions.empty() && empty->seen_paths.empty());
  EXPECT_FALSE(latest_session(AgentName::Copilot, install, workspace));

  // The locked session gets the later folder time, 20 against 10. It would win if it were
  // readable, so getting "good" proves that it was skipped.
  session("good", workspace.string(), at_second(10));
  fs::path locked = session("locked", workspace.string(), at_second(20)) / "workspace.yaml";
  ::chmod(locked.c_str(), 0);
  corvandel::testing::open_to_others(home.path());
  // Permission bits do not bind root, hence the helper around both calls.
  EXPECT_TRUE(corvandel::testing::with_permissions_enforced([&] {
    bool failed = !list();
    // NEWEST passes over the folder it cannot read.
    auto newest = latest_copilot(install, workspace);
    return failed && newest && newest->id == "good";
  }));
}

// Folder and log times are set in opposite order: "old" has the newer log, 99 against 1, but "new"
// has the newer folder, 20 against 10, and wins. The two later folders drop out, one for its
// workspace and one for being a symlink.
TEST_F(CopilotStore, NewestIsTheLastModifiedFolderOfTheWorkspace) {
  // One session records its cwd as "~/work/app", which equals the workspace only while HOME points
  // at the temporary home.
  corvandel::testing::ScopedEnv env_home("HOME", home.path().string());
  session("old", workspace.string(), at_second(10), at_second(99));
  session("new", "~/work/app", at_second(20), at_second(1));
  session("foreign-newest", "/elsewhere", at_second(30));
  fs::path real = session("../real", workspace.string(), at_second(40)).lexically_normal();
  fs::create_directory_symlink(real, state() / "link-newest");

  auto newest = latest_session(AgentName::Copilot, install, workspace);
  ASSERT_TRUE(newest);
  // Compares the whole reference: the time is the folder's 20, not the log's 1, and the cwd is the
  // full path, not the "~" spelling.
  EXPECT_EQ(*newest, shared::session("new", workspace, at_second(20), state() / "new/events.jsonl"));
}

// An empty message means that the event must add nothing to the document.
struct EventCase {
  const char* name;
  json event;
  std::optional<HandoffMessage> message;
};

// An event offers several candidates, itself and its nested data, payload or message object. The
// first with an accepted role and non-empty text wins, so one event never yields two messages.
TEST_F(CopilotStore, ExtractsOneMessagePerEventFromItsFirstUsableCandidate) {
  // A role comes from the role member or else from the event type, matched without regard to case.
  // A role of the wrong type counts as absent, so the type "user" still decides, but a valid
  // string such as "tool" rejects the candidate despite the hint. "assistant.delta" gives no hint.
  // A content member hides text even when it is null.
  const EventCase cases[] = {
      {"type hint, data content",
       {{"type", "User.Message"}, {"data", {{"content", " hi "}}}},
       HandoffMessage{Role::User, "hi"}},
      {"assistant role in payload",
       {{"type", "x"}, {"payload", {{"role", "assistant"}, {"content", "ok"}}}},
       HandoffMessage{Role::Assistant, "ok"}},
      {"own message before payload",
       {{"role", "user"}, {"content", "mine"}, {"payload", {{"role", "assistant"}, {"content", "theirs"}}}},
       HandoffMessage{Role::User, "mine"}},
      {"own text empty, payload used",
       {{"role", "user"}, {"content", "  "}, {"payload", {{"role", "assistant"}, {"content", "theirs"}}}},
       HandoffMessage{Role::Assistant, "theirs"}},
      {"text member when no content",
       {{"message", {{"role", "assistant"}, {"text", "via text"}}}},
       HandoffMessage{Role::Assistant, "via text"}},
      {"content wins over text even when empty",
       {{"role", "assistant"}, {"content", nullptr}, {"text", "t"}},
       std::nullopt},
      {"content blocks",
       {{"role", "assistant"}, {"content", json::array({{{"text", "a"}}, {{"type", "img"}}, {{"text", "b"}}})}},
       HandoffMessage{Role::Assistant, "a\nb"}},
      {"other role rejected",
       {{"type", "user.message"}, {"data", {{"role", "tool"}, {"content", "out"}}}},
       std::nullopt},
      {"no role, no hint", {{"type", "assistant.delta"}, {"data", {{"content", "x"}}}}, std::nullopt},
      {"role of wrong type with hint",
       {{"type", "user"}, {"role", 7}, {"content", "seven"}},
       HandoffMessage{Role::User, "seven"}},
      {"not an object", json::array({1, 2}), std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case has its own log, named after the case, so no event can affect another's result.
    fs::path log = JsonlFile().record(c.event).write(home / "events" / (std::string(c.name) + ".jsonl"));
    auto doc = extract_copilot(shared::session("s", workspace, at_second(1), log));
    std::vector<HandoffMessage> expected;
    if (c.message) expected.push_back(*c.message);
    EXPECT_EQ(doc.messages, expected) << c.name;
    // Fidelity depends on whether a message came out: without one, only the session's metadata is
    // left to hand over.
    EXPECT_EQ(doc.fidelity, c.message ? Fidelity::Partial : Fidelity::MetadataOnly) << c.name;
  }
}

// Two damaged lines come first to show that they neither stop the reading nor add a limitation.
TEST_F(CopilotStore, ExtractKeepsTheLast15AndCutsLongTexts) {
  JsonlFile events;
  events.raw("{\"role\":\"user\",\"content\":\"trunc").raw("\xff\xfe not json");
  for (int i = 0; i < 29; ++i)
    events.record(json{{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", std::to_string(i)}});
  // 1,999 ASCII bytes then a two-byte character: the cut moves before it.
  events.record(json{{"role", "assistant"}, {"content", std::string(1999, 'x') + "é" + "tail"}});
  fs::path log = events.write(home / "s/events.jsonl");

  auto doc = extract_context(AgentName::Copilot, install, shared::session("s", workspace, at_second(1), log));
  ASSERT_TRUE(doc);
  // The loop gives messages 0 to 28 and the long one makes 30. Keeping the last 15 drops 0 to 14,
  // so the first one left is "15".
  ASSERT_EQ(doc->messages.size(), 15u);
  EXPECT_EQ(doc->messages.front().text, "15");
  // The two-byte character is dropped whole, which keeps the text valid UTF-8, and the mark
  // follows the 1,999 bytes that remain.
  EXPECT_EQ(doc->messages.back().text, std::string(1999, 'x') + " …[truncated]");
  EXPECT_EQ(doc->fidelity, Fidelity::Partial);
  EXPECT_EQ(doc->agent, AgentName::Copilot);
  EXPECT_EQ(doc->limitations, std::vector<std::string>{std::string(kLimitation)});
}

// Here a missing log is not a failure, because listing also accepts sessions without one. The
// document still carries the session id.
TEST_F(CopilotStore, ExtractWithoutEventLogIsMetadataOnly) {
  auto doc = extract_copilot(shared::session("gone", workspace, at_second(1), state() / "gone/events.jsonl"));
  EXPECT_TRUE(doc.messages.empty());
  EXPECT_EQ(doc.fidelity, Fidelity::MetadataOnly);
  EXPECT_EQ(doc.session_id, "gone");
  EXPECT_EQ(doc.limitations, std::vector<std::string>{std::string(kLimitation)});
}

}  // namespace
}  // namespace corvandel::adapters::copilot
