/*
 * Runs the Goose adapter against a fake goose executable whose output and exit code each test
 * sets. Listing and export go through that tool, and the tests check both the parsed result and
 * the arguments the tool received. The newest-session lookup asks the tool first and falls back to
 * session files on disk when the answer is unusable. A failed listing is an error, while a failed
 * export still yields a document, marked as metadata only.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/adapters_internal.h"
#include "core/agents/adapters/goose.h"
#include "tests/support/agent_tool_fixtures.h"
#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::adapters::goose {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using model::Fidelity;
using model::HandoffMessage;
using model::Role;
using nlohmann::json;
using corvandel::testing::at_second;
using Time = std::chrono::system_clock::time_point;

// The member order matters: workspace and tool are built from home, so home has to be declared
// before them. The link folder points at the workspace, which lets a test name the same folder by
// another path.
class GooseStore : public ::testing::Test {
 protected:
  GooseStore() : tool(home / "bin", "goose") {
    fs::create_directories(workspace);
    fs::create_directories(home / "elsewhere");
    fs::create_symlink(workspace, home / "link");
    install.config_dir = home / "goose";
    install.path = tool.path();
  }

  Result<inventory::SessionInventory> list() {
    return inventory::workspace_session_inventory(AgentName::Goose, install, workspace);
  }
  // A listing that succeeds by surprise turns into a text that matches no expected error, so the
  // comparison fails with a readable message instead of opening a missing error.
  std::string error_of(const Result<inventory::SessionInventory>& listed) {
    return listed ? std::string("(listed)") : listed.error().message();
  }

  std::string work() const { return workspace.string(); }

  corvandel::testing::TempDir home;
  fs::path workspace = home / "work/app";
  corvandel::testing::FakeTool tool;
  model::AgentInstall install;
};

TEST_F(GooseStore, ListsTheWorkspaceItemsGooseReports) {
  // The empty database file serves as the native path of items that give none, and its time,
  // second 50, stands in for items without a usable time.
  fs::path db = install.config_dir / "sessions.db";
  corvandel::testing::write_file(db, "");
  corvandel::testing::set_mtime(db, at_second(50));
  // The items spell the id as id, name or session_id, and the folder as working_dir, metadata.cwd
  // or working_directory. Item b reaches the workspace through the link and c through a trailing
  // "/.", and both still match. The last two are left out, one for naming no folder and one for
  // naming another.
  json items = json::array({
      {{"id", "a"}, {"working_dir", work()}, {"modified", 1'700'000'000}, {"path", "/store/a.jsonl"}},
      {{"name", "b"}, {"metadata", {{"cwd", (home / "link").string()}}}, {"modified", "soon"},
       {"updated_at", "2024-01-02T03:04:05+02:00"}},
      {{"session_id", "c"}, {"working_directory", work() + "/."}},
      {{"id", "no-folder"}, {"modified", 1}},
      {{"id", "other"}, {"cwd", (home / "elsewhere").string()}},
  });
  // The JSON follows two lines of plain text and spans several lines itself, so the reader has to
  // find where it starts.
  tool.answer("Goose 1.0\nloading...\n" + json{{"sessions", items}}.dump(2) + "\n");
  auto listed = list();
  ASSERT_TRUE(listed) << error_of(listed);
  EXPECT_EQ(tool.last_args(), (std::vector<std::string>{"session", "list", "--format", "json", "--working_dir",
                                                        work(), "--limit", "100000"}));
  ASSERT_EQ(listed->sessions.size(), 3u);
  // The three names refer into the current inventory. They must not be used once listed is
  // assigned again below, which is why the last check indexes listed afresh.
  const auto& [a, b, c] = std::tie(listed->sessions[0], listed->sessions[1], listed->sessions[2]);
  EXPECT_EQ(a.native_path, "/store/a.jsonl");
  EXPECT_EQ(a.updated_at, Time(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(b.id, "b");
  // The text "soon" is no time, so updated_at is used: 03:04:05 at +02:00 is 01:04:05 UTC, or
  // second 1704157445.
  EXPECT_EQ(b.updated_at, Time(std::chrono::seconds(1'704'157'445)));
  EXPECT_EQ(b.native_path, db);
  EXPECT_EQ(c.updated_at, at_second(50)) << "the native path's time";
  EXPECT_EQ(c.cwd, workspace);
  EXPECT_EQ(c.title, std::nullopt);

  fs::remove(db);
  listed = list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->sessions[2].updated_at, Time()) << "no time anywhere: the epoch";
}

TEST_F(GooseStore, ListingFailures) {
  std::string work_item = json{{"working_dir", work()}}.dump();
  struct Case {
    std::string out;
    int code;
    std::string error;
  };
  const Case cases[] = {
      {"[]", 1, "Goose could not list persisted sessions"},
      {"no json here", 0, "invalid Goose session inventory"},
      {R"({"sessions": {}})", 0, "missing Goose session inventory"},
      {"[" + work_item + "]", 0, "Goose session has no native ID"},
  };
  for (const auto& c : cases) {
    tool.answer(c.out, c.code);
    EXPECT_EQ(error_of(list()), c.error) << c.out;
  }
  // The listing asks for at most 100000 items, so exactly that many may mean more were cut off and
  // is refused. The items are empty objects, which shows that the count covers what the tool
  // returned, not what matches the workspace.
  std::string full = "[";
  for (int i = 0; i < 100000; ++i) full += i ? ",{}" : "{}";
  tool.answer(full + "]");
  EXPECT_EQ(error_of(list()), "Goose session inventory was truncated");

  install.path = home / "bin/missing-goose";
  EXPECT_NE(error_of(list()).find("could not launch"), std::string::npos);
}

// Unlike the full listing, this lookup accepts an item that names no folder. It takes the first
// acceptable item in the tool's order and asks for 20 items instead of 100000.
TEST_F(GooseStore, NewestTakesTheFirstAcceptedItem) {
  json items = json::array({
      {{"working_dir", work()}},                                       // no id: passed over
      {{"id", "other"}, {"working_dir", (home / "elsewhere").string()}},  // other folder
      {{"id", "loose"}, {"modified", 5}},                             // no folder: accepted
      {{"id", "later"}, {"working_dir", work()}},
  });
  tool.answer(items.dump());
  auto newest = latest_session(AgentName::Goose, install, workspace);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->id, "loose");
  EXPECT_EQ(tool.last_args(), (std::vector<std::string>{"session", "list", "--format", "json", "--working_dir",
                                                        work(), "--limit", "20"}));
}

TEST_F(GooseStore, NewestFallsBackToSessionFiles) {
  fs::path sessions = install.config_dir / "sessions";
  // The folder stands on the first line of a session file; the second line is an ordinary message.
  auto header = [](const json& line) { return line.dump() + "\n{\"role\":\"user\"}\n"; };
  corvandel::testing::write_file(sessions / "old.jsonl", header({{"working_dir", work()}}));
  corvandel::testing::write_file(sessions / "nested/new.jsonl", header({{"metadata", {{"cwd", (home / "link").string()}}}}));
  corvandel::testing::write_file(sessions / "newest-other.jsonl", header({{"cwd", (home / "elsewhere").string()}}));
  corvandel::testing::write_file(sessions / "newest-no-folder.jsonl", header({{"id", "x"}}));
  // This file names the right folder and has the latest time, so its depth alone rules it out: one
  // folder below sessions is searched, two are not.
  corvandel::testing::write_file(sessions / "a/b/too-deep.jsonl", header({{"cwd", work()}}));
  corvandel::testing::write_file(sessions / "broken.jsonl", "{\n");
  corvandel::testing::set_mtime(sessions / "old.jsonl", at_second(1));
  corvandel::testing::set_mtime(sessions / "nested/new.jsonl", at_second(2));
  // The files that must be rejected get second 9, later than both good ones. If one of them were
  // accepted, it would win over nested/new.jsonl at second 2.
  for (const char* name : {"newest-other.jsonl", "newest-no-folder.jsonl", "a/b/too-deep.jsonl", "broken.jsonl"}) {
    corvandel::testing::set_mtime(sessions / name, at_second(9));
  }

  // An empty list, a good-looking item with exit code 3, and text that is not JSON each lead to
  // the files.
  const std::pair<std::string, int> unusable[] = {{"[]", 0}, {R"([{"id":"s"}])", 3}, {"oops", 0}};
  for (const auto& [out, code] : unusable) {
    tool.answer(out, code);
    auto newest = latest_session(AgentName::Goose, install, workspace);
    ASSERT_TRUE(newest) << out;
    // The id comes from the file name without its extension, as the header holds none.
    EXPECT_EQ(newest->id, "new");
    EXPECT_EQ(newest->native_path, sessions / "nested/new.jsonl");
    EXPECT_EQ(newest->updated_at, at_second(2));
    EXPECT_EQ(newest->cwd, workspace);
  }
  install.path = home / "bin/missing-goose";
  EXPECT_EQ(latest_session(AgentName::Goose, install, workspace)->id, "new");
  fs::remove_all(sessions);
  EXPECT_FALSE(latest_session(AgentName::Goose, install, workspace));
}

TEST_F(GooseStore, ExtractsTheExportedConversation) {
  json messages = json::array({
      {{"role", "system"}, {"content", "setup"}},
      {{"role", "user"}, {"content", "   "}},
      {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", " a "}}, {{"text", "b"}}})}},
      {{"role", "user"}, {"content", std::string(2001, 'z')}},
  });
  // The system and blank messages are dropped, leaving 2 and these 16, so 18 in all. Keeping the
  // last 15 removes the block message, the long one and m0, which makes m1 the first.
  for (int i = 0; i < 16; ++i) messages.push_back({{"role", "user"}, {"content", "m" + std::to_string(i)}});
  tool.answer("banner\n" + json{{"messages", messages}}.dump());
  model::SessionRef session{"sid", workspace, {}, std::nullopt, install.config_dir / "sessions.db"};
  auto doc = extract_context(AgentName::Goose, install, session);
  ASSERT_TRUE(doc);
  EXPECT_EQ(tool.last_args(),
            (std::vector<std::string>{"session", "export", "--session-id", "sid", "--format", "json"}));
  ASSERT_EQ(doc->messages.size(), 15u) << "18 messages, the last 15 kept";
  EXPECT_EQ(doc->messages.front().text, "m1");
  EXPECT_EQ(doc->fidelity, Fidelity::Full);
  EXPECT_TRUE(doc->limitations.empty());

  // Keeps just the first four messages, so that the two usable ones are no longer pushed out by
  // the limit of 15.
  messages.erase(messages.begin() + 4, messages.end());
  tool.answer(json{{"messages", messages}}.dump());
  doc = extract_context(AgentName::Goose, install, session);
  ASSERT_TRUE(doc);
  // The blocks are joined with a newline before the outer spaces are trimmed, so " a " and "b"
  // become "a \nb" with the inner space kept. The 2001-character text is cut to 2000 and marked.
  EXPECT_EQ(doc->messages, (std::vector<HandoffMessage>{{Role::Assistant, "a \nb"},
                                                        {Role::User, std::string(2000, 'z') + " …[truncated]"}}));
}

TEST_F(GooseStore, FailedExportIsMetadataOnly) {
  model::SessionRef session{"sid", workspace, {}, std::nullopt, install.config_dir / "sessions.db"};
  auto check = [&](const std::string& label) {
    auto doc = extract_context(AgentName::Goose, install, session);
    ASSERT_TRUE(doc) << label;
    EXPECT_TRUE(doc->messages.empty()) << label;
    EXPECT_EQ(doc->fidelity, Fidelity::MetadataOnly) << label;
    EXPECT_EQ(doc->limitations, (std::vector<std::string>{
                                    "goose session export failed; no conversation text could be extracted."}))
        << label;
  };
  // The output holds a usable message, yet the exit code makes it count as failed and the text is
  // not used.
  tool.answer(R"({"messages":[{"role":"user","content":"hi"}]})", 2);
  check("non-zero exit");
  tool.answer(R"({"messages":{}})");
  check("no messages array");
  // A readable export whose messages all drop out is reported in the same way as a failed one.
  tool.answer(R"({"messages":[{"role":"tool","content":"x"}]})");
  check("no user or assistant text");
  install.path = home / "bin/missing-goose";
  check("missing executable");
}

}  // namespace
}  // namespace corvandel::adapters::goose
