/*
 * Tests the Grok adapter against a session store built on disk, with one summary.json per session
 * and a chat_history.jsonl beside it. Listing walks the store, reads the summaries and reports
 * both the accepted sessions and the summary paths it saw. Extraction starts from a session
 * reference, checks that its files lie in the store and that the summary still names the same id
 * and folder, and then reads the history. GrokExtract builds on GrokStore by adding that history
 * file.
 */
#include "core/agents/adapters/adapters_internal.h"
#include "core/agents/adapters/grok.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/shared.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::adapters::grok {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using model::Fidelity;
using model::HandoffMessage;
using model::Role;
using nlohmann::json;
using corvandel::testing::at_second;
using corvandel::testing::JsonlFile;

constexpr std::string_view kLimitation =
    "Grok handoff includes saved user and assistant text; tools, reasoning, synthetic prompts, images, and "
    "compacted history are omitted.";

// Pads the number to the 12 digits of the last UUID group, so uuid(20) ends in 000000000020. An
// int has at most 11 characters, sign included, so the padding length cannot go below zero.
std::string uuid(int n) {
  std::string tail = std::to_string(n);
  return "7d3c2a10-5b1e-4c6f-8a9d-" + std::string(12 - tail.size(), '0') + tail;
}

class GrokStore : public ::testing::Test {
 protected:
  GrokStore() {
    fs::create_directories(workspace);
    install.agent = AgentName::Grok;
    install.config_dir = home / ".grok";
  }

  fs::path sessions() const { return install.config_dir / "sessions"; }

  json summary(const std::string& id, const std::string& cwd) const { return {{"info", {{"id", id}, {"cwd", cwd}}}}; }

  // sessions/<relative>/summary.json
  fs::path write_summary(const fs::path& relative, const json& value, std::optional<corvandel::testing::FileTime> time = {}) {
    fs::path file = sessions() / relative / "summary.json";
    corvandel::testing::write_file(file, value.dump());
    if (time) corvandel::testing::set_mtime(file, *time);
    return file;
  }

  Result<inventory::SessionInventory> list() {
    return inventory::workspace_session_inventory(AgentName::Grok, install, workspace);
  }

  corvandel::testing::TempDir home;
  fs::path workspace = home / "work/app";
  model::AgentInstall install;
};

TEST_F(GrokStore, ListsVisibleTopLevelSessionsOfTheWorkspace) {
  struct Case {
    std::string name;
    json extra;
    bool listed;
  };
  // Just the boolean true hides a session; the text "true" does not. A kind counts as a subagent
  // when it starts with that word, so "main-subagent" is still listed. The expected ids are
  // therefore those of cases 1, 3 and 5.
  const Case cases[] = {
      {"plain", json::object(), true},
      {"hidden", {{"hidden", true}}, false},
      {"hidden as text", {{"hidden", "true"}}, true},
      {"subagent", {{"session_kind", "subagent:explore"}}, false},
      {"other kind", {{"session_kind", "main-subagent"}}, true},
  };
  // Collects the summaries the walk must report, including those that yield no session. Rejected
  // and broken files still belong in seen_paths.
  std::set<fs::path> seen;
  std::vector<std::string> expected;
  int n = 0;
  for (const auto& c : cases) {
    std::string id = uuid(++n);
    json value = summary(id, workspace.string());
    // The extra fields are merged at the top level, next to info, so the id and folder stay
    // intact.
    value.update(c.extra);
    seen.insert(write_summary(fs::path("project") / id, value));
    if (c.listed) expected.push_back(id);
  }
  // The id inside is a valid UUID but the folder has another name, so the session is not listed.
  // The next entry is the reverse: folder and id agree, but neither is a UUID.
  seen.insert(write_summary("renamed", summary(uuid(20), workspace.string())));
  seen.insert(write_summary("not-a-uuid", summary("not-a-uuid", workspace.string())));
  seen.insert(write_summary(uuid(21), summary(uuid(21), "/elsewhere")));
  seen.insert(write_summary(uuid(22), {{"info", {{"id", uuid(22)}, {"cwd", 5}}}}));
  fs::path broken = sessions() / uuid(23) / "summary.json";
  // A summary cut off in the middle is skipped without failing the listing of the others.
  corvandel::testing::write_file(broken, "{\"info\":");
  seen.insert(broken);
  // Three levels down is the deepest a summary is looked for.
  write_summary(fs::path("a/b") / uuid(24), summary(uuid(24), workspace.string()));
  fs::create_directories(sessions() / "links");
  // The link points to a listed summary but is missing from the expected seen_paths, so linked
  // summaries are not followed.
  fs::create_symlink(sessions() / "project" / uuid(1) / "summary.json", sessions() / "links/summary.json");

  auto listed = list();
  ASSERT_TRUE(listed) << listed.error().full_message();
  std::set<std::string> ids;
  for (const auto& s : listed->sessions) ids.insert(s.id);
  EXPECT_EQ(ids, std::set<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(listed->seen_paths, seen);
}

TEST_F(GrokStore, ListingTimesAndTitles) {
  struct Case {
    json extra;
    corvandel::testing::FileTime updated;
    std::optional<std::string> title;
  };
  std::string long_title(250, 't');
  // The time comes from last_active_at, then updated_at, then the file time, which is second 77.
  // The title comes from generated_title, then session_summary. Values of the wrong kind are
  // passed over: "soon" and the fraction 1.5 are no times, and 3 is no title.
  const Case cases[] = {
      {{{"last_active_at", 1700000000}, {"updated_at", 5}, {"generated_title", "Fix the build"}},
       std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
       "Fix the build"},
      {{{"last_active_at", "soon"}, {"updated_at", 1700000000123}, {"generated_title", "   "}, {"session_summary", ""}},
       std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)),
       ""},
      {{{"updated_at", "2024-05-06T07:08:09Z"}, {"generated_title", 3}, {"session_summary", long_title}},
       std::chrono::system_clock::time_point(std::chrono::seconds(1714979289)),
       std::string(200, 't') + " …[truncated]"},
      {{{"last_active_at", 1.5}, {"generated_title", " Spaced "}}, at_second(77), " Spaced "},
      {json::object(), at_second(77), std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears the store so that each case lists exactly one session.
    fs::remove_all(sessions());
    json value = summary(uuid(1), workspace.string());
    value.update(c.extra);
    fs::path file = write_summary(uuid(1), value, at_second(77));
    auto listed = list();
    ASSERT_TRUE(listed) << listed.error().full_message();
    ASSERT_EQ(listed->sessions.size(), 1u) << c.extra;
    model::SessionRef expected{uuid(1), workspace, c.updated, c.title, file};
    EXPECT_EQ(listed->sessions[0], expected) << c.extra;
  }
}

TEST_F(GrokStore, MissingStoreIsEmptyAndAnUnreadableFolderFails) {
  auto empty = list();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sessions.empty() && empty->seen_paths.empty());

  json older = summary(uuid(1), workspace.string());
  older["last_active_at"] = 100;
  json newer = summary(uuid(2), workspace.string());
  newer["last_active_at"] = 200;
  // The newer session is written first, so the file times would favour the other one. Picking
  // uuid(2) shows that last_active_at, 200 against 100, decides.
  write_summary(uuid(2), newer);
  write_summary(uuid(1), older);
  auto newest = latest_session(AgentName::Grok, install, workspace);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->id, uuid(2));

  // One folder that cannot be opened fails the whole listing even though two good sessions sit
  // beside it. The newest-session lookup then returns nothing. The check runs through the helper
  // because root can read a folder whatever its mode bits say.
  fs::create_directories(sessions() / "locked");
  ::chmod((sessions() / "locked").c_str(), 0);
  corvandel::testing::open_to_others(home.path());
  EXPECT_TRUE(corvandel::testing::with_permissions_enforced([&] {
    auto listed = list();
    return !listed && listed.error().message() == "could not inventory Grok Build sessions" &&
           !latest_session(AgentName::Grok, install, workspace);
  }));
}

class GrokExtract : public GrokStore {
 protected:
  // A listed session with the given history records.
  model::SessionRef session(const JsonlFile& history, const std::string& id = uuid(1)) {
    fs::path file = write_summary(id, summary(id, workspace.string()));
    history.write(file.parent_path() / "chat_history.jsonl");
    return model::SessionRef{id, workspace, at_second(1), std::nullopt, file};
  }

  Result<model::HandoffDoc> extract(const model::SessionRef& ref) {
    return extract_context(AgentName::Grok, install, ref);
  }
};

TEST_F(GrokExtract, KeepsSavedUserAndAssistantText) {
  JsonlFile history;
  // A user record with a synthetic reason is dropped, but a null reason counts as none. A text in
  // type decides over role, so the tool_result record is dropped despite its user role. A type
  // that is not text, such as 3, leaves the choice to role.
  history.record(json{{"type", "user"}, {"content", "  build it  "}})
      .record(json{{"type", "user"}, {"synthetic_reason", "compaction"}, {"content", "summary of earlier"}})
      .record(json{{"type", "user"}, {"synthetic_reason", nullptr}, {"content", "null reason counts"}})
      .record(json{{"type", "tool_result"}, {"role", "user"}, {"content", "tool output"}})
      .record(
          json{{"type", 3}, {"role", "assistant"}, {"content", json::array({{{"text", "done"}}, {{"image", "x"}}})}})
      .record(json{{"role", "system"}, {"content", "setup"}})
      .record(json{{"type", "assistant"}, {"content", "   "}})
      .record(json{{"content", "kindless"}})
      .raw("{\"type\":\"user\",\"content\":\"cut");
  auto doc = extract(session(history));
  ASSERT_TRUE(doc) << doc.error().full_message();
  std::vector<HandoffMessage> expected = {
      {Role::User, "build it"}, {Role::User, "null reason counts"}, {Role::Assistant, "done"}};
  EXPECT_EQ(doc->messages, expected);
  EXPECT_EQ(doc->fidelity, Fidelity::Partial);
  EXPECT_EQ(doc->agent, AgentName::Grok);
  EXPECT_EQ(doc->limitations, std::vector<std::string>{std::string(kLimitation)});
}

TEST_F(GrokExtract, KeepsTheLast15AndCutsLongTexts) {
  JsonlFile history;
  // Records 0 to 38 and the long one below make 40, so the last 15 start at record 25.
  for (int i = 0; i < 39; ++i)
    history.record(json{{"type", i % 2 ? "assistant" : "user"}, {"content", std::to_string(i)}});
  // In UTF-8 the é takes two bytes, so this text has 2000 characters but 2001 bytes. Since it is
  // cut, the limit counts bytes, and the cut drops the é whole instead of leaving half of it.
  history.record(json{{"type", "assistant"}, {"content", std::string(1999, 'x') + "é"}});
  auto doc = extract(session(history));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->messages.size(), 15u);
  EXPECT_EQ(doc->messages.front().text, "25");
  EXPECT_EQ(doc->messages.back().text, std::string(1999, 'x') + " …[truncated]");
  EXPECT_EQ(doc->fidelity, Fidelity::Partial);
}

TEST_F(GrokExtract, MissingHistoryIsMetadataOnly) {
  auto ref = session(JsonlFile());
  // The summary stays in place, so the session can still be identified; the lost history costs the
  // messages but is no error.
  fs::remove(ref.native_path.parent_path() / "chat_history.jsonl");
  auto doc = extract(ref);
  ASSERT_TRUE(doc) << doc.error().full_message();
  EXPECT_TRUE(doc->messages.empty());
  EXPECT_EQ(doc->fidelity, Fidelity::MetadataOnly);
  EXPECT_EQ(doc->limitations, std::vector<std::string>{std::string(kLimitation)});
}

TEST_F(GrokExtract, RefusesFilesOutsideTheStoreAndChangedSessions) {
  const std::string outside_store = "Grok session is outside its native session store";
  const std::string changed = "Grok session identity changed; refusing to read a different conversation";
  auto ref = session(JsonlFile().record(json{{"type", "user"}, {"content", "secret"}}));

  // A copy of the session outside the store, reached directly or through a link.
  fs::path foreign = home / "foreign" / uuid(1);
  fs::create_directories(foreign);
  // The copy carries the same id and folder as the original, so the identity check would pass and
  // the location alone must cause the refusal.
  fs::copy(ref.native_path.parent_path(), foreign, fs::copy_options::recursive);
  fs::create_directory_symlink(foreign, sessions() / "linked");

  // The session folder's summary swapped for another conversation's.
  auto other_id = ref;
  other_id.id = uuid(9);
  // The reference is made while the summary still names the workspace. The summary is then
  // rewritten, leaving a reference that no longer agrees with its file.
  auto other_cwd = session(JsonlFile(), uuid(2));
  write_summary(uuid(2), summary(uuid(2), "/elsewhere"));

  struct Case {
    const char* name;
    model::SessionRef ref;
    std::string error;
  };
  auto with_path = [&](fs::path path) {
    auto moved = ref;
    moved.native_path = std::move(path);
    return moved;
  };
  const Case cases[] = {
      {"outside", with_path(foreign / "summary.json"), outside_store},
      {"through a link", with_path(sessions() / "linked/summary.json"), outside_store},
      {"dot-dot", with_path(sessions() / ".." / "summary.json"), outside_store},
      {"other id", other_id, changed},
      {"other folder", other_cwd, changed},
  };
  for (const auto& c : cases) {
    auto doc = extract(c.ref);
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().message(), c.error) << c.name;
  }

  // A history that links out of the store is refused too.
  fs::path history = ref.native_path.parent_path() / "chat_history.jsonl";
  // The summary remains a regular file inside the store, so this reaches the separate location
  // check for the history.
  fs::remove(history);
  fs::create_symlink(foreign / "chat_history.jsonl", history);
  auto linked_history = extract(ref);
  ASSERT_FALSE(linked_history);
  EXPECT_EQ(linked_history.error().message(), "Grok chat history is outside its native session store");
}

TEST_F(GrokExtract, UnreadableOrMalformedSummaryFails) {
  // The path lies inside the store but nothing was written there, so the failure is about reading
  // and not about location. A missing history, by contrast, is tolerated.
  auto missing =
      extract(model::SessionRef{uuid(1), workspace, at_second(1), std::nullopt, sessions() / uuid(1) / "summary.json"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not read Grok session summary");

  auto ref = session(JsonlFile());
  corvandel::testing::write_file(ref.native_path, "{not json");
  EXPECT_FALSE(extract(ref));
}

}  // namespace
}  // namespace corvandel::adapters::grok
