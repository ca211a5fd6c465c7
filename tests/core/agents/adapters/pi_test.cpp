/*
 * Writes Pi session files and checks how they are listed, how the newest one is found and which
 * messages are extracted. Listing and the newest search go by the first line of a file, the
 * header, which gives the id and working folder. Extraction treats the records as a tree linked by
 * parentId and follows the path from the last record with an id back to the root. The session
 * folder can come from an environment variable, so the fixture unsets it and one test sets it
 * again.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/adapters_internal.h"
#include "core/agents/adapters/pi.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::adapters::pi {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using model::Fidelity;
using model::HandoffMessage;
using model::Role;
using nlohmann::json;
using corvandel::testing::at_second;
using corvandel::testing::JsonlFile;

constexpr const char* kBranchNote =
    "Only Pi's active user/assistant text branch was extracted; tool state and abandoned branches were omitted.";

class PiStore : public ::testing::Test {
 protected:
  PiStore() {
    fs::create_directories(workspace);
    fs::create_directories(home / "elsewhere");
    install.config_dir = home / ".pi/agent";
  }

  fs::path sessions() const { return install.config_dir / "sessions"; }

  fs::path session_file(const std::string& relative, const json& header, long second) {
    return JsonlFile().record(header).write(sessions() / relative, at_second(second));
  }

  Result<inventory::SessionInventory> list() {
    return inventory::workspace_session_inventory(AgentName::Pi, install, workspace);
  }

  Result<model::HandoffDoc> extract(const JsonlFile& file) {
    fs::path path = file.write(home / "extract.jsonl");
    return extract_context(AgentName::Pi, install, model::SessionRef{"s", workspace, {}, std::nullopt, path});
  }

  corvandel::testing::TempDir home;
  fs::path workspace = home / "work/app";
  model::AgentInstall install;
  // Held for the whole test, so that a value from the shell cannot replace sessions() as the
  // folder read.
  corvandel::testing::ScopedEnv no_session_dir{"PI_CODING_AGENT_SESSION_DIR", std::nullopt};
};

TEST_F(PiStore, ListsHeadersOfTheWorkspace) {
  fs::create_symlink(workspace, home / "link");
  std::string work = workspace.string();
  // The id is the header's id if that is a string, then uuid, then the file name: 5 is not a
  // string, so the second file is listed as "two", and the third, with neither, as "by-name".
  session_file("--work--/by-id.jsonl", {{"id", "one"}, {"uuid", "ignored"}, {"cwd", work}}, 1);
  session_file("--work--/by-uuid.jsonl", {{"id", 5}, {"uuid", "two"}, {"cwd", (home / "link").string()}}, 2);
  fs::path by_name = session_file("a/b/by-name.jsonl", {{"cwd", work + "/../app"}}, 3);
  fs::path other = session_file("other.jsonl", {{"id", "x"}, {"cwd", (home / "elsewhere").string()}}, 4);
  // Three folders down is too deep, while a/b is still searched.
  fs::path too_deep = session_file("a/b/c/deep.jsonl", {{"id", "deep"}, {"cwd", work}}, 5);
  fs::path no_cwd = session_file("no-cwd.jsonl", {{"id", "n"}, {"cwd", 7}}, 6);
  // This file and the next two are skipped without failing the listing: the first line is blank,
  // runs past 1 MiB, or holds a byte that is not UTF-8.
  corvandel::testing::write_file(sessions() / "empty-first.jsonl", "\n" + json{{"id", "e"}, {"cwd", work}}.dump() + "\n");
  corvandel::testing::write_file(sessions() / "huge.jsonl",
                      json{{"id", "huge"}, {"cwd", work}, {"pad", std::string(1024 * 1024, 'p')}}.dump() + "\n");
  corvandel::testing::write_file(sessions() / "bad-utf8.jsonl", "{\"id\":\"\xff\",\n");
  fs::create_symlink(sessions() / "--work--/by-id.jsonl", sessions() / "linked.jsonl");

  auto listed = list();
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> ids;
  for (const auto& s : listed->sessions) ids.push_back(s.id);
  // The order follows the id, not the time: the seconds here are 3, 1 and 2.
  EXPECT_EQ(ids, (std::vector<std::string>{"by-name", "one", "two"}));
  EXPECT_EQ(listed->sessions[0].native_path, by_name);
  EXPECT_EQ(listed->sessions[0].updated_at, at_second(3));
  EXPECT_EQ(listed->sessions[2].cwd, workspace);
  EXPECT_TRUE(listed->seen_paths.contains(other));
  EXPECT_TRUE(listed->seen_paths.contains(no_cwd));
  EXPECT_FALSE(listed->seen_paths.contains(too_deep));
  EXPECT_FALSE(listed->seen_paths.contains(sessions() / "linked.jsonl"));
}

TEST_F(PiStore, NewestMatchesByPlaceAndSkipsUnreadableHeaders) {
  std::string work = workspace.string();
  session_file("old.jsonl", {{"id", "old"}, {"cwd", work}}, 1);
  session_file("x/y/new.jsonl", {{"uuid", "new"}, {"cwd", work + "/"}}, 2);
  // Too deep and in another folder, these two files are later than "new" at 2 but must not win.
  // The huge and broken ones get the greatest time, 10, so the search has to pass over an unusable
  // header rather than stop at the newest file.
  session_file("x/y/z/too-deep.jsonl", {{"id", "deep"}, {"cwd", work}}, 9);
  session_file("other.jsonl", {{"id", "other"}, {"cwd", (home / "elsewhere").string()}}, 9);
  corvandel::testing::write_file(sessions() / "huge.jsonl",
                      json{{"id", "huge"}, {"cwd", work}, {"pad", std::string(1024 * 1024, 'p')}}.dump() + "\n");
  corvandel::testing::write_file(sessions() / "broken.jsonl", "{\"cwd\":\n");
  corvandel::testing::set_mtime(sessions() / "huge.jsonl", at_second(10));
  corvandel::testing::set_mtime(sessions() / "broken.jsonl", at_second(10));

  // The ~ is expanded through HOME for the comparison, but the result carries the path as asked.
  corvandel::testing::ScopedEnv home_env("HOME", home.path().string());
  for (const fs::path& asked : {workspace, fs::path("~/work/app")}) {
    auto newest = latest_session(AgentName::Pi, install, asked);
    ASSERT_TRUE(newest) << asked;
    EXPECT_EQ(newest->id, "new");
    EXPECT_EQ(newest->cwd, asked);
    EXPECT_EQ(newest->updated_at, at_second(2));
    EXPECT_EQ(newest->native_path, sessions() / "x/y/new.jsonl");
  }
  EXPECT_FALSE(latest_session(AgentName::Pi, install, home / "elsewhere/none"));
}

TEST_F(PiStore, SessionFolderComesFromTheEnvironment) {
  corvandel::testing::ScopedEnv home_env("HOME", home.path().string());
  // Overrides the fixture's unset value until the test ends; the session in the default folder
  // must then not be listed.
  corvandel::testing::ScopedEnv dir("PI_CODING_AGENT_SESSION_DIR", "~/pi-sessions");
  EXPECT_EQ(sessions_dir(install), home / "pi-sessions");
  JsonlFile().record({{"id", "env"}, {"cwd", workspace.string()}}).write(home / "pi-sessions/s.jsonl");
  session_file("ignored.jsonl", {{"id", "ignored"}, {"cwd", workspace.string()}}, 1);
  auto listed = list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->sessions.size(), 1u);
  EXPECT_EQ(listed->sessions[0].id, "env");
  EXPECT_EQ(latest_session(AgentName::Pi, install, workspace)->id, "env");
}

TEST_F(PiStore, ExtractsOnlyTheActiveBranch) {
  JsonlFile file;
  // The leaf is 7, the last record with an id, and the walk goes 7, 6, 5, 4, 3, 1, so 2 is left
  // out. Of these, 4 has another role, 5 is blank, and 6 has a message that is no object, which
  // hides the role and content beside it. Record 3 has no message, so its own role and content
  // count.
  file.record({{"type", "session"}, {"id", "header"}, {"cwd", workspace.string()}})
      .record({{"id", "1"}, {"message", {{"role", "user"}, {"content", " goal "}}}})
      .record({{"id", "2"}, {"parentId", "1"}, {"message", {{"role", "assistant"}, {"content", "abandoned"}}}})
      .record({{"id", "3"}, {"parentId", "1"}, {"role", "assistant"},
               {"content", json::array({{{"type", "text"}, {"text", "kept"}}, {{"type", "image"}}})}})
      .raw("{not json")
      .record({{"id", "4"}, {"parentId", "3"}, {"message", {{"role", "toolResult"}, {"content", "tool"}}}})
      .record({{"id", "5"}, {"parentId", "4"}, {"message", {{"role", "user"}, {"content", "   "}}}})
      .record({{"id", "6"}, {"parentId", "5"}, {"message", "not an object"}, {"role", "user"}, {"content", "x"}})
      .record({{"id", "7"}, {"parentId", "6"}, {"message", {{"role", "user"}, {"content", std::string(2001, 'w')}}}})
      .record({{"no-id", true}, {"role", "user"}, {"content", "after the leaf"}});
  auto doc = extract(file);
  ASSERT_TRUE(doc) << doc.error().message();
  // The text of record 1 loses its outer spaces, and the 2,001 characters of record 7 are cut to
  // 2,000.
  EXPECT_EQ(doc->messages, (std::vector<HandoffMessage>{{Role::User, "goal"},
                                                        {Role::Assistant, "kept"},
                                                        {Role::User, std::string(2000, 'w') + " …[truncated]"}}));
  EXPECT_EQ(doc->fidelity, Fidelity::Partial);
  EXPECT_EQ(doc->limitations, (std::vector<std::string>{kBranchNote}));
  EXPECT_EQ(doc->agent, AgentName::Pi);
}

TEST_F(PiStore, CyclesStopAndLongBranchesKeepTheLastFifteen) {
  // From c the walk goes to b and a, whose parent is c again; it has to stop there or it would not
  // end. Each record is taken once, and the result is turned round to run from a to c.
  JsonlFile cycle;
  cycle.record({{"id", "a"}, {"parentId", "c"}, {"role", "user"}, {"content", "a"}})
      .record({{"id", "b"}, {"parentId", "a"}, {"role", "assistant"}, {"content", "b"}})
      .record({{"id", "c"}, {"parentId", "b"}, {"role", "user"}, {"content", "c"}});
  auto doc = extract(cycle);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->messages,
            (std::vector<HandoffMessage>{{Role::User, "a"}, {Role::Assistant, "b"}, {Role::User, "c"}}));

  JsonlFile chain;
  // Sixteen linked messages, m0 to m15, are one more than the 15 that are kept, so m0 falls away.
  for (int i = 0; i < 16; ++i) {
    json entry{{"id", std::to_string(i)}, {"role", "user"}, {"content", "m" + std::to_string(i)}};
    if (i > 0) entry["parentId"] = std::to_string(i - 1);
    chain.record(entry);
  }
  doc = extract(chain);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->messages.size(), 15u);
  EXPECT_EQ(doc->messages.front().text, "m1");

  // Bytes that are not UTF-8 do not fail the extraction here, while a missing file does. The
  // header carries no role, so no message comes out.
  doc = extract(JsonlFile().record({{"id", "h"}, {"cwd", "/w"}}).raw("\xff\xfe"));
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->messages.empty());
  EXPECT_EQ(doc->fidelity, Fidelity::MetadataOnly);
  EXPECT_EQ(doc->limitations, (std::vector<std::string>{kBranchNote}));
}

TEST_F(PiStore, UnreadableSessionFails) {
  auto doc = extract_context(AgentName::Pi, install,
                             model::SessionRef{"s", workspace, {}, std::nullopt, home / "missing.jsonl"});
  EXPECT_FALSE(doc);
}

}  // namespace
}  // namespace corvandel::adapters::pi
