/*
 * Checks how Kimi sessions are matched to a workspace and how their logs become handoff messages.
 * Small helpers build single JSON log lines, and the KimiStore fixture writes whole stores into a
 * temporary home, with fixed file times where order matters. Listing tests go through the shared
 * inventory functions, so they also cover how Kimi is wired into them. Message tests pass log text
 * straight to the two parsers, while the extract test goes through files, where the file name
 * decides which parser runs.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/adapters_internal.h"
#include "core/agents/adapters/kimi.h"
#include "core/base/util/text.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::adapters::kimi {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using model::Fidelity;
using model::HandoffMessage;
using model::Role;
using nlohmann::json;
using corvandel::testing::at_second;
using corvandel::testing::JsonlFile;

// Group folders under sessions are named by the MD5 of the workspace path in lowercase hex. The
// tests compute that name here with OpenSSL, independently of the code under test.
std::string md5_of(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  // Two hex digits and the terminating zero. The "%02x" keeps leading zeros, so a byte of 10 gives
  // "0a" and the name stays 32 characters long.
  char byte[3];
  for (unsigned i = 0; i < size; ++i) {
    snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

// Content is JSON rather than a string so that a test can also pass a number.
json user_line(const json& content) { return {{"role", "user"}, {"content", content}}; }

// A user message of the event log. A null origin leaves the key out; otherwise its kind decides
// whether the message opens a turn.
json appended(const std::string& text, const json& origin = nullptr) {
  json message = {{"role", "user"}, {"content", text}};
  if (!origin.is_null()) message["origin"] = origin;
  return {{"type", "context.append_message"}, {"message", message}};
}

// A null step leaves stepUuid out, and such a part is never merged with its neighbour.
json part(const std::string& text, const json& step) {
  json event = {{"type", "content.part"}, {"part", {{"type", "text"}, {"text", text}}}};
  if (!step.is_null()) event["stepUuid"] = step;
  return {{"type", "context.append_loop_event"}, {"event", event}};
}

json step_begin() { return {{"type", "context.append_loop_event"}, {"event", {{"type", "step.begin"}}}}; }

// Puts role and text into one string, so a failed comparison shows both. Any role other than User
// appears as "A: ".
std::vector<std::string> texts(const std::vector<HandoffMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back((m.role == Role::User ? "U: " : "A: ") + m.text);
  return out;
}

std::vector<std::string> modern(const std::vector<json>& lines) {
  std::string text;
  // dump() without indentation escapes newlines inside strings, so each event stays on one line as
  // the log format needs.
  for (const json& line : lines) text += line.dump() + "\n";
  return texts(modern_messages(text));
}

class KimiStore : public ::testing::Test {
 protected:
  // Creates only the workspace. The store under root appears when a test writes into it, so a test
  // may also start without one.
  KimiStore() {
    fs::create_directories(workspace);
    install.agent = AgentName::Kimi;
    install.config_dir = root;
  }

  // A session folder with a log of the given name and optional metadata.
  fs::path session_folder(const std::string& group, const std::string& id, const json& metadata,
                          const std::string& log = "context.jsonl", long second = 1) {
    // Returns the log's path, which is what listing reports as native_path. Null metadata writes
    // no state.json, so the session can be matched only by its group or the index.
    fs::path folder = sessions / group / id;
    fs::path native = JsonlFile().record(user_line("hi")).write(folder / log, at_second(second));
    if (!metadata.is_null()) corvandel::testing::write_file(folder / "state.json", metadata.dump());
    return native;
  }

  Result<inventory::SessionInventory> list() {
    return inventory::workspace_session_inventory(AgentName::Kimi, install, workspace);
  }

  // The paths below are built from home and from each other in their initialisers, so this order
  // of declaration must stay.
  corvandel::testing::TempDir home;
  fs::path workspace = home / "work/app";
  fs::path root = home / ".kimi";
  fs::path sessions = root / "sessions";
  model::AgentInstall install;
};

// A session belongs to the workspace if its group folder is the hash of a matching local path, or
// if the index, its metadata or its log records that folder. Each session below isolates one of
// these routes or one reason for being left out.
TEST_F(KimiStore, ListsByGroupFolderOrRecordedFolder) {
  std::string group = md5_of(workspace.string());
  std::string slashed_group = md5_of(workspace.string() + "/");
  std::string remote_group = md5_of(workspace.string() + "/.");
  // The plain path and the one with a trailing slash hash to different groups, yet both count as
  // this workspace. The "remote" entry does not, and the numeric path is skipped without an error.
  corvandel::testing::write_file(root / "kimi.json",
                      json{{"work_dirs",
                            {{{"path", workspace.string()}},
                             {{"path", workspace.string() + "/"}, {"kaos", "local"}},
                             {{"path", workspace.string() + "/."}, {"kaos", "remote"}},
                             {{"path", 5}}}}}
                          .dump());
  // The index wins over metadata: it places g/not-hidden in "/x", so that session is left out
  // although its state.json names the workspace. s6 has no metadata and is found through the index
  // alone. The relative folder of s9 gives no session, and the broken line is skipped.
  JsonlFile()
      .record({{"sessionId", "hidden"}, {"sessionDir", (sessions / "g/not-hidden").string()}, {"workDir", "/x"}})
      .record({{"sessionId", "s6"}, {"sessionDir", (sessions / "g/s6").string()}, {"workDir", workspace.string()}})
      .record({{"sessionId", "s9"}, {"sessionDir", "relative/s9"}, {"workDir", workspace.string()}})
      .raw("{broken")
      .write(root / "session_index.jsonl");

  fs::path ws = workspace.string();
  // Listed although its metadata names another folder: the matching group decides first.
  fs::path in_group = session_folder(group, "s1", {{"cwd", "/elsewhere"}});
  // A log lying directly in the group folder is a session too, with the file name without its
  // extension as id.
  fs::path old = JsonlFile().record(user_line("old")).write(sessions / group / "old.jsonl", at_second(3));
  fs::path slashed = session_folder(slashed_group, "s0", nullptr);
  session_folder(remote_group, "remote", {{"cwd", "/elsewhere"}});
  // A wire.jsonl directly in the session folder is not listed, but its path is reported as seen.
  fs::path top_wire = JsonlFile().record(user_line("x")).write(sessions / group / "s8/wire.jsonl");
  fs::path s2 = session_folder("g", "s2", {{"workDir", ws}, {"custom_title", ""}, {"title", "T"}},
                               "agents/main/wire.jsonl");
  session_folder("g", "s3", {{"cwd", "/elsewhere"}});
  // Names the right folder but is marked as a child session, so it stays out of the list.
  session_folder("g", "s4", {{"cwd", ws}, {"custom", {{"child_session_kind", "child"}}}});
  session_folder("g", "not-hidden", {{"cwd", ws}});
  fs::path s6 = session_folder("g", "s6", nullptr);
  // Has no metadata; its folder comes from the config.update event, which is found even after a
  // line that is not JSON.
  fs::path s7 = JsonlFile()
                    .raw("not json")
                    .record({{"type", "config.update"}, {"cwd", ws}})
                    .write(sessions / "g/s7/agents/main/wire.jsonl", at_second(7));
  // Here the folder sits inside "custom". The updatedAt value equals at_second(100), later than
  // the log's own time of second 1.
  fs::path s5 = session_folder("g", "s5", {{"custom", {{"cwd", ws}}}, {"title", "Custom"}, {"updatedAt", 1'700'000'100}});
  fs::path other_old = JsonlFile().record(user_line("x")).write(sessions / "g/other.jsonl");

  auto listed = list();
  ASSERT_TRUE(listed) << listed.error().full_message();
  std::vector<std::pair<std::string, fs::path>> got;
  for (const auto& s : listed->sessions) got.emplace_back(s.id, s.native_path);
  // The expected order is by id, not by time, and the indexes used below rely on it.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, fs::path>>{
                     {"old", old}, {"s0", slashed}, {"s1", in_group}, {"s2", s2}, {"s5", s5}, {"s6", s6}, {"s7", s7}}));
  for (const auto& s : listed->sessions) EXPECT_EQ(s.cwd, workspace);
  EXPECT_FALSE(listed->sessions[0].title);
  EXPECT_EQ(listed->sessions[0].updated_at, at_second(3));
  EXPECT_FALSE(listed->sessions[3].title);  // an empty custom_title hides the title
  EXPECT_EQ(listed->sessions[4].title, "Custom");
  EXPECT_EQ(listed->sessions[4].updated_at, at_second(100));  // updatedAt after the log's time
  EXPECT_EQ(listed->sessions[6].updated_at, at_second(7));
  // Seen paths also cover logs that did not become sessions of this workspace.
  EXPECT_TRUE(listed->seen_paths.contains(top_wire));
  EXPECT_TRUE(listed->seen_paths.contains(other_old));
  EXPECT_TRUE(listed->seen_paths.contains(sessions / "g/s3/context.jsonl"));
  // s5 wins through its updatedAt at second 100; by file time alone s7 at second 7 would be later.
  EXPECT_EQ(adapters::latest_session(AgentName::Kimi, install, workspace)->id, "s5");
}

TEST_F(KimiStore, DamagedStoreFilesFailOrAreSkipped) {
  install.config_dir = home / "missing";
  // Without a sessions folder the result is an empty list, even though kimi.json is damaged. The
  // same damage is an error further down, where sessions exist.
  corvandel::testing::write_file(install.config_dir / "kimi.json", "{");
  auto none = list();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->sessions.empty());

  session_folder("g", "s1", {{"cwd", workspace.string()}});
  corvandel::testing::write_file(sessions / "g/s2/context.jsonl", "");
  // An unreadable state.json does not drop the session: metadata.json supplies the folder instead.
  // The empty log does not matter for listing either.
  corvandel::testing::write_file(sessions / "g/s2/state.json", "{not json");
  corvandel::testing::write_file(sessions / "g/s2/metadata.json", json{{"cwd", workspace.string()}}.dump());
  install.config_dir = root;
  auto listed = list();
  ASSERT_TRUE(listed) << listed.error().full_message();
  EXPECT_EQ(listed->sessions.size(), 2u);

  // Bytes that are not UTF-8 fail the whole listing, whereas a line of broken JSON in the index is
  // merely skipped.
  corvandel::testing::write_file(root / "session_index.jsonl", "\xff\xfe\n");
  EXPECT_FALSE(list());
  // Removed so that the next failure can come only from kimi.json.
  fs::remove(root / "session_index.jsonl");
  corvandel::testing::write_file(root / "kimi.json", "{");
  EXPECT_FALSE(list());
  EXPECT_FALSE(adapters::latest_session(AgentName::Kimi, install, workspace));
}

TEST(KimiMessages, LegacyLogKeepsUserAndAssistantText) {
  // Texts are trimmed, and the text parts of one message join without a separator, so "a" and "b"
  // give "ab" around the skipped "think" part. System lines, blank text, numeric content and
  // broken JSON yield nothing. The 7000 characters are cut by util::truncate with a limit of 6000.
  std::string text = JsonlFile()
                         .record(user_line("  first  "))
                         .record({{"role", "system"}, {"content", "setup"}})
                         .record({{"role", "assistant"},
                                  {"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "think"}, {"text", "x"}},
                                               {{"type", "text"}, {"text", "b"}}}}})
                         .record(user_line("   "))
                         .record(user_line(5))
                         .raw("{broken")
                         .record(user_line(std::string(7000, 'y')))
                         .text();
  auto messages = texts(legacy_messages(text));
  EXPECT_EQ(messages, (std::vector<std::string>{"U: first", "A: ab", "U: " + util::truncate(std::string(7000, 'y'), 6000)}));
}

TEST(KimiMessages, EventLogBuildsTurns) {
  struct Case {
    const char* name;
    std::vector<json> lines;
    std::vector<std::string> expected;
  };
  // Parts of the same step are trimmed and joined by newlines. Undo removes whole turns from the
  // end: with turns one, two and three, a count of 2 leaves "one" and its answer "r1". The
  // subagent trigger opens a turn without text, so "r2" is kept apart from "r1" despite the shared
  // step, and undoing one turn removes only "r2". The skill message opens no turn, so there "r2"
  // still merges into "r1".
  const Case cases[] = {
      {"parts of one step merge",
       {appended("q"), part("a", "s1"), part(" b ", "s1"), part("c", "s1")},
       {"U: q", "A: a\nb\nc"}},
      {"step.begin splits",
       {appended("q"), part("a", "s1"), step_begin(), part("b", "s1")},
       {"U: q", "A: a", "A: b"}},
      {"parts without a step never merge", {part("a", nullptr), part("b", nullptr)}, {"A: a", "A: b"}},
      {"undo removes the last turns",
       {appended("one"), part("r1", "s1"), appended("two"), part("r2", "s2"), appended("three"),
        {{"type", "context.undo"}, {"count", 2}}},
       {"U: one", "A: r1"}},
      {"undo of more than there is", {appended("one"), {{"type", "context.undo"}, {"count", 9}}}, {}},
      {"undo with a negative count is ignored", {appended("one"), {{"type", "context.undo"}, {"count", -1}}},
       {"U: one"}},
      {"skill without user-slash opens no turn",
       {appended("one"), part("r1", "s1"), appended("skill", {{"kind", "skill_activation"}}), part("r2", "s1")},
       {"U: one", "A: r1\nr2"}},
      {"slash command counts",
       {appended("/cmd", {{"kind", "plugin_command"}, {"trigger", "user-slash"}})},
       {"U: /cmd"}},
      {"retry ignored, unknown kind counts",
       {appended("again", {{"kind", "retry"}}), appended("new", {{"kind", "something"}})},
       {"U: new"}},
      {"subagent trigger opens an empty turn",
       {appended("one"), part("r1", "s1"), appended("x", {{"kind", "system_trigger"}, {"name", "subagent"}}),
        part("r2", "s1"), {{"type", "context.undo"}, {"count", 1}}},
       {"U: one", "A: r1"}},
      {"assistant messages and non-text parts ignored",
       {{{"type", "context.append_message"}, {"message", {{"role", "assistant"}, {"content", "no"}}}},
        {{"type", "context.append_loop_event"},
         {"event", {{"type", "content.part"}, {"part", {{"type", "think"}, {"text", "hm"}}}}}},
        appended("   ")},
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(modern(c.lines), c.expected) << c.name;
}

TEST_F(KimiStore, ExtractKeepsTheLastFifteenMessages) {
  // Twenty questions and answers make 40 messages, and the last 15 start at index 25. Answer i
  // sits at index 2i + 1, so the first one kept is "a12". Dropping the older ones adds no
  // limitation.
  JsonlFile log;
  for (int i = 0; i < 20; ++i) {
    log.record(appended("q" + std::to_string(i))).record(part("a" + std::to_string(i), "s" + std::to_string(i)));
  }
  // The name wire.jsonl selects the event log parser.
  fs::path native = log.write(sessions / "g/s/agents/main/wire.jsonl");
  model::SessionRef session{"s", workspace, at_second(0), std::nullopt, native};
  auto doc = extract(install, session);
  ASSERT_TRUE(doc) << doc.error().full_message();
  EXPECT_EQ(doc->agent, AgentName::Kimi);
  EXPECT_EQ(doc->fidelity, Fidelity::Full);
  ASSERT_EQ(doc->messages.size(), 15u);
  EXPECT_EQ(doc->messages.front().text, "a12");
  EXPECT_EQ(doc->messages.back().text, "a19");
  EXPECT_TRUE(doc->limitations.empty());

  // Any other file name is a message log.
  session.native_path = JsonlFile().record(appended("not a role line")).write(sessions / "g/s/context.jsonl");
  doc = extract_context(AgentName::Kimi, install, session);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->fidelity, Fidelity::MetadataOnly);
  EXPECT_TRUE(doc->messages.empty());

  // The byte 0xff is not valid UTF-8, so reading fails as a whole and the error names the file.
  corvandel::testing::write_file(native, "{\"role\":\"user\",\"content\":\"\xff\"}\n");
  session.native_path = native;
  auto bad = extract(install, session);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "could not read Kimi session " + native.string());
}

}  // namespace
}  // namespace corvandel::adapters::kimi
