/*
 * Builds Muse session logs on disk and checks what the adapter lists from them and which messages
 * it extracts. Small builders make the JSON records, and the fixture puts them under sessions/ in
 * a temporary home, where the inventory functions walk the tree and extract_context reads one log.
 * Listing depends on the folder name, on the id and root in the metadata, and on where the file
 * lies. Extraction depends on the stream, the event kind and the message key.
 */
#include "core/agents/adapters/adapters_internal.h"
#include "core/agents/adapters/muse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/shared.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::adapters::muse {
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
    "Muse user prompts and committed assistant text were read from the main session log; tool payloads, "
    "reasoning and child-agent logs are omitted.";

// UUID shapes are needed because a log whose folder and id are both "plain-id" is seen but not
// listed.
constexpr const char* kId1 = "0b6f7a52-1c1e-4d7e-9a0e-6f9d1d1f0a01";
constexpr const char* kId2 = "0b6f7a52-1c1e-4d7e-9a0e-6f9d1d1f0a02";
constexpr const char* kId3 = "0b6f7a52-1c1e-4d7e-9a0e-6f9d1d1f0a03";

json metadata(const std::string& id, const std::string& root) {
  return {{"stream", {{"kind", "session"}, {"id", id}}},
          {"payload_type", "runtime.session.metadata"},
          {"payload", {{"record", {{"workspace_root", root}}}}}};
}

// The stream kind is a parameter so that a child-stream record can carry the parent's id, which
// leaves the kind as the only reason to drop it.
json run_event(const std::string& id, const json& event, const char* stream_kind = "session") {
  return {{"stream", {{"kind", stream_kind}, {"id", id}}}, {"payload", {{"kind", "run"}, {"event", event}}}};
}

json started(const std::string& id, const std::string& prompt, const std::string& run_id) {
  return run_event(id, {{"kind", "started"}, {"prompt", prompt}, {"run_id", run_id}});
}

// message_id is json rather than a string so that a test can pass null and check commits that
// carry no key.
json committed(const std::string& id, const std::string& text, const json& message_id) {
  return run_event(id, {{"kind", "assistant_message_committed"}, {"text", text}, {"message_id", message_id}});
}

class MuseStore : public ::testing::Test {
 protected:
  MuseStore() {
    fs::create_directories(workspace);
    install.agent = AgentName::Muse;
    install.config_dir = home / "data/muse";
  }

  fs::path sessions() const { return install.config_dir / "sessions"; }

  // sessions/<relative>/session.jsonl opening with the metadata record.
  fs::path log(const fs::path& relative, const std::string& id, const std::string& root,
               std::optional<corvandel::testing::FileTime> time = {}) {
    // The first two lines come before the metadata as noise: one is not JSON and one has another
    // stream kind, so listing has to read past both.
    return JsonlFile()
        .raw("not json")
        .record(json{{"stream", {{"kind", "child"}}}})
        .record(metadata(id, root))
        .write(sessions() / relative / "session.jsonl", time);
  }

  Result<inventory::SessionInventory> list() {
    return inventory::workspace_session_inventory(AgentName::Muse, install, workspace);
  }

  // The id must match the stream id of the records, since records of other sessions are dropped.
  Result<model::HandoffDoc> extract_log(const fs::path& file, const std::string& id = kId1) {
    return extract_context(AgentName::Muse, install, shared::session(id, workspace, at_second(1), file));
  }

  corvandel::testing::TempDir home;
  fs::path workspace = home / "work/app";
  model::AgentInstall install;
};

TEST_F(MuseStore, ListsTheWorkspacesLogsAndSeesEveryLog) {
  // Only ours meets all conditions: the folder name equals the metadata id, the id is a UUID and
  // the root is the workspace. foreign, misnamed and not_uuid each break one of them.
  fs::path ours = log(fs::path("2025/01") / kId1, kId1, workspace.string(), at_second(10));
  fs::path foreign = log(kId2, kId2, "/elsewhere");
  fs::path misnamed = log("renamed", kId3, workspace.string());
  fs::path not_uuid = log("plain-id", "plain-id", workspace.string());
  // A first line of 1 MiB of spaces pushes the metadata back so far that the log is not listed,
  // though its path still counts as seen.
  std::string filler(1024 * 1024, ' ');
  fs::path late_meta =
      JsonlFile().raw(filler).record(metadata(kId3, workspace.string())).write(sessions() / kId3 / "session.jsonl");
  // Five levels down is the deepest a log is looked for.
  fs::path deepest = log(fs::path("a/b/c") / kId2, kId2, "/elsewhere");
  // One folder deeper than the log above, so it is missing from seen_paths although its id and
  // root would match.
  log(fs::path("a/b/c/d") / kId1, kId1, workspace.string());
  corvandel::testing::write_file(sessions() / kId2 / "other.jsonl", metadata(kId2, workspace.string()).dump());
  fs::create_directories(sessions() / "links");
  fs::create_symlink(ours, sessions() / "links/session.jsonl");

  auto listed = list();
  ASSERT_TRUE(listed) << listed.error().full_message();
  ASSERT_EQ(listed->sessions.size(), 1u);
  EXPECT_EQ(listed->sessions[0], shared::session(kId1, workspace, at_second(10), ours));
  EXPECT_EQ(listed->seen_paths, (std::set<fs::path>{ours, foreign, misnamed, not_uuid, late_meta, deepest}));
}

TEST_F(MuseStore, MissingStoreIsEmptyAndAnUnreadableFolderFails) {
  auto empty = list();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sessions.empty() && empty->seen_paths.empty());

  log(kId1, kId1, workspace.string(), at_second(5));
  log(kId2, kId2, workspace.string(), at_second(9));
  auto newest = latest_session(AgentName::Muse, install, workspace);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->id, kId2);

  // Mode 0 does not hold root back, so the check runs under with_permissions_enforced. One locked
  // folder fails the whole listing even though two good logs lie beside it.
  fs::create_directories(sessions() / "locked");
  ::chmod((sessions() / "locked").c_str(), 0);
  corvandel::testing::open_to_others(home.path());
  EXPECT_TRUE(corvandel::testing::with_permissions_enforced([&] {
    auto listed = list();
    return !listed && listed.error().message() == "could not inventory Muse sessions" &&
           !latest_session(AgentName::Muse, install, workspace);
  }));
}

TEST_F(MuseStore, ExtractsTheSessionsRunMessagesOnce) {
  // Run ids and message ids serve as keys together with the role: the second run-1 and the second
  // m-1 are dropped, but the prompt whose run_id is m-1 stays because it is a user message. The
  // two commits with a null key both stay. Blank text, a numeric prompt and the truncated last
  // line add nothing.
  JsonlFile file;
  file.record(metadata(kId1, workspace.string()))
      .record(started(kId1, "  first prompt\n", "run-1"))
      .record(started(kId1, "  first prompt\n", "run-1"))  // written twice
      .record(run_event(kId1, {{"kind", "started"}, {"prompt", "child stream"}, {"run_id", "r"}}, "child"))
      .record(started(kId2, "another session", "run-9"))
      .record(json{{"stream", {{"kind", "session"}, {"id", kId1}}},
                   {"payload", {{"kind", "tool"}, {"event", {{"kind", "started"}, {"prompt", "not a run"}}}}}})
      .record(committed(kId1, "   ", "m-0"))
      .record(committed(kId1, "answer one", "m-1"))
      .record(committed(kId1, "answer two", "m-2"))
      .record(committed(kId1, "answer one", "m-1"))
      .record(committed(kId1, "no key", nullptr))
      .record(committed(kId1, "no key", nullptr))
      .record(run_event(kId1, {{"kind", "reasoning"}, {"text", "hmm"}}))
      .record(run_event(kId1, {{"kind", "started"}, {"prompt", 42}, {"run_id", "run-2"}}))
      .record(started(kId1, "reused key, other role", "m-1"))
      .raw("{\"truncated\":");
  auto doc = extract_log(file.write(sessions() / kId1 / "session.jsonl"));
  ASSERT_TRUE(doc) << doc.error().full_message();
  std::vector<HandoffMessage> expected = {{Role::User, "  first prompt\n"}, {Role::Assistant, "answer one"},
                                          {Role::Assistant, "answer two"},  {Role::Assistant, "no key"},
                                          {Role::Assistant, "no key"},      {Role::User, "reused key, other role"}};
  EXPECT_EQ(doc->messages, expected);
  EXPECT_EQ(doc->fidelity, Fidelity::Partial);
  EXPECT_EQ(doc->agent, AgentName::Muse);
  EXPECT_EQ(doc->limitations, std::vector<std::string>{std::string(kLimitation)});
}

TEST_F(MuseStore, ExtractKeepsTheLast15AndCutsLongTexts) {
  JsonlFile file;
  // Nineteen prompts and one answer make 20 messages, so the last 15 start at index 5 with p5.
  for (int i = 0; i < 19; ++i) file.record(started(kId1, "p" + std::to_string(i), "run-" + std::to_string(i)));
  // 1,999 ASCII bytes then a three-byte character: the cut moves before it.
  file.record(committed(kId1, std::string(1999, 'x') + "€" + std::string(1000, 'y'), "m"));
  auto doc = extract_log(file.write(sessions() / kId1 / "session.jsonl"));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->messages.size(), 15u);
  EXPECT_EQ(doc->messages.front().text, "p5");
  EXPECT_EQ(doc->messages.back().text, std::string(1999, 'x') + " …[truncated]");
  EXPECT_EQ(doc->fidelity, Fidelity::Partial);

  // The log lies outside sessions/ and names another root, yet extraction reads it, as it goes by
  // the path in the session reference.
  auto none = extract_log(JsonlFile().record(metadata(kId1, "/w")).write(home / "empty/session.jsonl"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->messages.empty());
  EXPECT_EQ(none->fidelity, Fidelity::MetadataOnly);
  EXPECT_EQ(none->limitations, std::vector<std::string>{std::string(kLimitation)});
}

TEST_F(MuseStore, ExtractFailsOnUnopenableOrUndecodableLogs) {
  auto missing = extract_log(sessions() / kId1 / "session.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not read Muse session");

  // A bad byte fails the whole extraction, unlike a line of truncated JSON, which is skipped. The
  // good record before it is not returned.
  fs::path invalid = JsonlFile().record(started(kId1, "fine", "r")).raw("{\"x\":\"\xff\"}").write(home / "bad.jsonl");
  EXPECT_FALSE(extract_log(invalid));
}

}  // namespace
}  // namespace corvandel::adapters::muse
