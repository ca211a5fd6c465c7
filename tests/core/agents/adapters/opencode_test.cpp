/*
 * Covers two agents that keep their sessions in SQLite, OpenCode and Kilo, from listing to text
 * extraction. The listing tests fill a database by hand and check which rows count, in what order
 * and with which times. The extraction tests follow the order of sources: first the export
 * command, played by a fake tool, then the session_message table, then the message and part
 * tables, and at last a bare note. Fidelity and limitations tell how the text was obtained, so
 * they are checked along with the messages.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/adapters_internal.h"
#include "core/agents/adapters/kilo.h"
#include "core/agents/adapters/opencode.h"
#include "tests/support/agent_tool_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::adapters::opencode {
namespace {

namespace fs = std::filesystem;
using model::AgentName;
using model::Fidelity;
using model::HandoffMessage;
using model::Role;
using nlohmann::json;
using corvandel::testing::sql_quote;
using corvandel::testing::sqlite_exec;
using Time = std::chrono::system_clock::time_point;

constexpr const char* kSessionColumns = "(id TEXT, title TEXT, time_updated INTEGER, directory TEXT)";

Time seconds_after_epoch(long s) { return Time(std::chrono::seconds(s)); }

// A null title becomes SQL NULL and an empty one stays an empty string, as the listing has to keep
// the two apart. Values are positional, so the table must have the four columns of kSessionColumns
// in that order.
std::string session_row(const std::string& table, const std::string& id, const char* title, long long time,
                        const std::string& dir) {
  return "INSERT INTO " + table + " VALUES (" + sql_quote(id) + ", " + (title ? sql_quote(title) : "NULL") + ", " +
         std::to_string(time) + ", " + sql_quote(dir) + ");";
}

std::string reconstruction(const std::string& agent) {
  return agent +
         "'s official export was unavailable; text was reconstructed from its read-only SQLite store, so tool and "
         "non-text parts may be missing.";
}

// install.path leads to the fake tool, so an export runs it instead of a real agent. No database
// exists until a test creates one.
class SqliteAgentStore : public ::testing::Test {
 protected:
  SqliteAgentStore() : tool(home / "bin", "agent") {
    fs::create_directories(workspace);
    fs::create_directories(home / "elsewhere");
    install.config_dir = home / "data";
    install.path = tool.path();
    install.version = "1.4.2";
  }

  fs::path opencode_db() const { return install.config_dir / "opencode.db"; }

  Result<inventory::SessionInventory> list(AgentName agent) {
    return inventory::workspace_session_inventory(agent, install, workspace);
  }

  // The database path travels in the session reference, so extraction can be pointed at a database
  // other than the install's own; the Kilo cases below read opencode.db this way.
  model::SessionRef session_in(const fs::path& db, const std::string& id = "s1") {
    return model::SessionRef{id, workspace, {}, std::nullopt, db};
  }

  corvandel::testing::TempDir home;
  fs::path workspace = home / "work/app";
  corvandel::testing::FakeTool tool;
  model::AgentInstall install;
};

std::vector<std::string> ids(const std::vector<model::SessionRef>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.id);
  return out;
}

TEST_F(SqliteAgentStore, OpenCodeListsBothTablesOnceAndMatchesByPlace) {
  fs::create_symlink(workspace, home / "link");
  std::string work = workspace.string();
  // Row b stands in both tables and the session_v2 row wins. Rows a and c name the workspace
  // through a symlink and through "..", so directories have to be compared as places and not as
  // strings; x lies elsewhere and is left out.
  sqlite_exec(opencode_db(),
              std::string("CREATE TABLE session_v2") + kSessionColumns + ";" + "CREATE TABLE session" +
                  kSessionColumns + ";" + session_row("session_v2", "b", "from v2", 1'700'000'000, work) +
                  session_row("session", "b", "from v1", 1'600'000'000, work) +
                  session_row("session", "a", nullptr, 1'700'000'000'000, (home / "link").string()) +
                  session_row("session", "c", "", -5, work + "/../app") +
                  session_row("session", "x", "other", 1, (home / "elsewhere").string()));
  auto listed = list(AgentName::OpenCode);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(ids(listed->sessions), (std::vector<std::string>{"a", "b", "c"}));
  const auto& a = listed->sessions[0];
  const auto& b = listed->sessions[1];
  const auto& c = listed->sessions[2];
  EXPECT_EQ(b.title, "from v2");
  // The size of the number decides its unit: 1,700,000,000 is read as seconds and
  // 1,700,000,000,000 as milliseconds.
  EXPECT_EQ(b.updated_at, seconds_after_epoch(1'700'000'000));
  EXPECT_EQ(a.updated_at, b.updated_at) << "seconds and milliseconds of the same instant";
  EXPECT_EQ(a.title, std::nullopt);
  EXPECT_EQ(c.title, "");
  EXPECT_EQ(c.updated_at, Time()) << "a negative time is the epoch";
  EXPECT_EQ(a.cwd, workspace);
  EXPECT_EQ(a.native_path, opencode_db());
  // Equal greatest times: the later entry of the unsorted listing wins.
  auto newest = latest_session(AgentName::OpenCode, install, workspace);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->id, "a");
}

TEST_F(SqliteAgentStore, OpenCodeEmptyMissingAndBrokenStores) {
  auto listed = list(AgentName::OpenCode);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->sessions.empty()) << "no database";
  EXPECT_FALSE(latest_session(AgentName::OpenCode, install, workspace));

  // A readable database without the expected tables counts as empty, while a file that is not a
  // database is an error, so a caller can tell no sessions from a broken store.
  sqlite_exec(opencode_db(), "CREATE TABLE other(x);");
  listed = list(AgentName::OpenCode);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->sessions.empty()) << "neither table";

  corvandel::testing::write_file(opencode_db(), std::string(4096, 'x'));
  EXPECT_FALSE(list(AgentName::OpenCode)) << "not a database";
  EXPECT_FALSE(latest_session(AgentName::OpenCode, install, workspace));
}

TEST_F(SqliteAgentStore, ColumnErrorsAbortTheListing) {
  std::string work = sql_quote(workspace.string());
  // A single bad row fails the listing. The INTEGER column does not keep these values out: SQLite
  // stores 'soon' as text and 1.5 as a real, so the type has to be checked on reading. A NULL
  // title is not among the rows because it is valid.
  const std::string bad_rows[] = {
      "INSERT INTO session VALUES (NULL, 't', 1, " + work + ");",
      "INSERT INTO session VALUES ('s', 't', 1, NULL);",
      "INSERT INTO session VALUES ('s', 't', 'soon', " + work + ");",
      "INSERT INTO session VALUES ('s', 't', 1.5, " + work + ");",
      "INSERT INTO session VALUES ('s', 't', NULL, " + work + ");",
  };
  for (const auto& row : bad_rows) {
    // Without this, CREATE TABLE would fail on the table left by the previous row.
    fs::remove(opencode_db());
    sqlite_exec(opencode_db(), std::string("CREATE TABLE session") + kSessionColumns + ";" + row);
    EXPECT_FALSE(list(AgentName::OpenCode)) << row;
  }
}

TEST_F(SqliteAgentStore, KiloListsTopLevelSessionsNewestFirst) {
  fs::path db = install.config_dir / "kilo.db";
  std::string work = sql_quote(workspace.string());
  // The child row and the one with an empty id carry the greatest times, 400 and 500, so a listing
  // that kept either would put it first. What remains is ordered 300, 200, 100.
  sqlite_exec(db, "CREATE TABLE session(id TEXT, title TEXT, time_updated INTEGER, directory TEXT, parent_id TEXT);"
                  "INSERT INTO session VALUES ('a', 'old', 100, " + work + ", NULL);"
                  "INSERT INTO session VALUES ('z', 'new', 300, " + work + ", NULL);"
                  "INSERT INTO session VALUES ('child', 'c', 400, " + work + ", 'z');"
                  "INSERT INTO session VALUES ('', 'blank', 500, " + work + ", NULL);"
                  "INSERT INTO session VALUES ('m', 'mid', 200, " + work + ", NULL);");
  // A KILO_DB inherited from the shell would lead the listing away from the database just made.
  corvandel::testing::ScopedEnv unset("KILO_DB", std::nullopt);
  auto listed = list(AgentName::Kilo);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(ids(listed->sessions), (std::vector<std::string>{"z", "m", "a"}));
  EXPECT_TRUE(listed->seen_paths.empty());
  EXPECT_EQ(latest_session(AgentName::Kilo, install, workspace)->id, "z");
}

TEST_F(SqliteAgentStore, KiloDatabaseChoice) {
  struct Case {
    std::optional<std::string> kilo_db;
    std::optional<fs::path> expected;
  };
  // An empty KILO_DB counts as unset, a relative path is joined to config_dir, and an absolute one
  // is used as it stands. ":memory:" gives no path, and the listing further down then succeeds
  // with no sessions.
  const Case cases[] = {
      {std::nullopt, install.config_dir / "kilo.db"},
      {"", install.config_dir / "kilo.db"},
      {":memory:", std::nullopt},
      {"/abs/k.db", fs::path("/abs/k.db")},
      {"sub/k.db", install.config_dir / "sub/k.db"},
  };
  for (const auto& c : cases) {
    corvandel::testing::ScopedEnv env("KILO_DB", c.kilo_db);
    EXPECT_EQ(kilo::database_path(install), c.expected) << c.kilo_db.value_or("(unset)");
  }
  corvandel::testing::ScopedEnv memory("KILO_DB", ":memory:");
  auto listed = list(AgentName::Kilo);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->sessions.empty());
}

TEST_F(SqliteAgentStore, KiloUnopenableDatabaseFailsWithItsMessage) {
  corvandel::testing::ScopedEnv unset("KILO_DB", std::nullopt);
  // A folder in place of the file makes the open fail, which must not look like a missing
  // database.
  fs::create_directories(install.config_dir / "kilo.db");
  auto listed = list(AgentName::Kilo);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().message().find("could not read Kilo Code session inventory"), std::string::npos);
  EXPECT_FALSE(latest_session(AgentName::Kilo, install, workspace));
}

TEST(OpenCodeExport, ExportedMessageMapping) {
  // The role comes from info before the outer object, and type stands in for a missing role. Text
  // is taken from the first of text, content and parts that is present, even if unusable: an empty
  // text, or a content that is no array, hides what follows and the message is dropped. Text parts
  // are joined with a line feed, so a and b end up on two lines, and the tool part between them is
  // skipped.
  const json messages = json::parse(R"([
    {"info": {"role": "assistant"}, "role": "user", "text": "from info"},
    {"info": {"type": "user"}, "parts": [{"type": "text", "text": "a"}, {"type": "tool", "text": "t"},
                                         {"type": "text", "text": "b"}]},
    {"type": "assistant", "content": [{"type": "text", "text": "typed"}]},
    {"role": "user", "text": "", "content": [{"type": "text", "text": "ignored"}]},
    {"role": "user", "content": "not an array", "parts": [{"type": "text", "text": "ignored"}]},
    {"role": "system", "text": "no"},
    {"role": "user", "text": "  kept as is  "},
    "not an object", 7
  ])");
  EXPECT_EQ(exported_messages(messages), (std::vector<HandoffMessage>{{Role::Assistant, "from info"},
                                                                      {Role::User, "a\nb"},
                                                                      {Role::Assistant, "typed"},
                                                                      {Role::User, "  kept as is  "}}));
  // One character over 2,000 is enough for a cut, and the marker comes on top of the 2,000 that
  // are kept.
  auto cut = exported_messages(json::array({{{"role", "user"}, {"text", std::string(2001, 'x')}}}));
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].text, std::string(2000, 'x') + " …[truncated]");
}

// Each text is its index and even indexes are user messages, so a test can tell from the text
// alone where a list was cut.
json message_list(int count) {
  json out = json::array();
  for (int i = 0; i < count; ++i) out.push_back({{"role", i % 2 ? "assistant" : "user"}, {"text", std::to_string(i)}});
  return out;
}

TEST_F(SqliteAgentStore, ExportArgumentsFollowAgentAndVersion) {
  tool.answer(json{{"messages", message_list(1)}}.dump());
  struct Case {
    AgentName agent;
    std::string version;
    std::vector<std::string> args;
  };
  // OpenCode 2.0.1 takes the command under session, and the number is found even behind a word. A
  // version without a number falls back to the plain form, which Kilo uses with 7.0.0 too.
  const Case cases[] = {
      {AgentName::OpenCode, "1.4.2", {"export", "s1"}},
      {AgentName::OpenCode, "opencode 2.0.1", {"session", "export", "s1"}},
      {AgentName::OpenCode, "unknown", {"export", "s1"}},
      {AgentName::Kilo, "7.0.0", {"export", "s1"}},
  };
  for (const auto& c : cases) {
    install.version = c.version;
    auto doc = extract_context(c.agent, install, session_in(opencode_db()));
    ASSERT_TRUE(doc);
    EXPECT_EQ(tool.last_args(), c.args) << c.version;
    EXPECT_EQ(doc->fidelity, Fidelity::Full);
  }
}

TEST_F(SqliteAgentStore, ExportAfterWarningKeepsLastFifteen) {
  // The warning before the JSON has to be skipped, and dump(2) spreads the document over several
  // lines, so reading one line would not do. Of 20 messages, the last 15 start at 5.
  tool.answer("warning: something\n" + json{{"messages", message_list(20)}}.dump(2));
  auto doc = extract_context(AgentName::OpenCode, install, session_in(opencode_db()));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->messages.size(), 15u);
  EXPECT_EQ(doc->messages.front().text, "5");
  EXPECT_EQ(doc->messages.back().text, "19");
  EXPECT_EQ(doc->fidelity, Fidelity::Full);
  EXPECT_TRUE(doc->limitations.empty());
  EXPECT_EQ(doc->agent, AgentName::OpenCode);
}

TEST_F(SqliteAgentStore, FailedExportFallsBackToStoredMessages) {
  // The output would parse, so only the second argument, 1, can make this export count as failed.
  tool.answer(json{{"messages", message_list(3)}}.dump(), 1);
  // Order comes from seq, not from insertion: "first" has 1 and "second" has 2. The type column
  // sets the role even where the JSON disagrees, as in the row with seq 7, which stays a user
  // message. Rows that are not JSON objects, other roles and other sessions drop out.
  sqlite_exec(opencode_db(),
              "CREATE TABLE session_message(session_id TEXT, type TEXT, data TEXT, seq INTEGER);"
              "INSERT INTO session_message VALUES ('s1', 'assistant', '{\"text\":\"second\"}', 2);"
              "INSERT INTO session_message VALUES ('s1', 'user', '{\"role\":\"user\",\"text\":\"first\"}', 1);"
              "INSERT INTO session_message VALUES ('s1', 'user', 'not json', 3);"
              "INSERT INTO session_message VALUES ('s1', 'user', '[1]', 4);"
              "INSERT INTO session_message VALUES ('s1', 'system', '{\"text\":\"sys\"}', 5);"
              "INSERT INTO session_message VALUES ('s2', 'user', '{\"text\":\"other session\"}', 6);"
              "INSERT INTO session_message VALUES ('s1', 'user', '{\"type\":\"assistant\",\"text\":\"third\"}', 7);");
  for (AgentName agent : {AgentName::OpenCode, AgentName::Kilo}) {
    auto doc = extract_context(agent, install, session_in(opencode_db()));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->messages, (std::vector<HandoffMessage>{
                                 {Role::User, "first"}, {Role::Assistant, "second"}, {Role::User, "third"}}));
    EXPECT_EQ(doc->fidelity, Fidelity::Partial);
    EXPECT_EQ(doc->limitations, (std::vector<std::string>{reconstruction(model::to_string(agent))}));
  }
}

TEST_F(SqliteAgentStore, PartsAreTheLastSource) {
  fs::remove(tool.path());  // the export cannot even start
  // With no session_message table, the text has to be put together from message and part. Messages
  // follow time_created, so m1 at 10 comes before m2 at 20, and m3 drops out for its role. Of m2's
  // parts only p3 counts, and its 2,100 characters are cut to 2,000. p4 is an empty text part and
  // still yields an empty message, unlike an empty text in the export.
  sqlite_exec(opencode_db(),
              "CREATE TABLE message(id TEXT, session_id TEXT, data TEXT, time_created INTEGER);"
              "CREATE TABLE part(id TEXT, message_id TEXT, data TEXT);"
              "INSERT INTO message VALUES ('m2', 's1', '{\"role\":\"assistant\"}', 20);"
              "INSERT INTO message VALUES ('m1', 's1', '{\"role\":\"user\"}', 10);"
              "INSERT INTO message VALUES ('m3', 's1', '{\"role\":\"tool\"}', 30);"
              "INSERT INTO message VALUES ('m4', 's1', '{\"role\":\"assistant\"}', 40);"
              "INSERT INTO part VALUES ('p1', 'm1', '{\"type\":\"text\",\"text\":\"question\"}');"
              "INSERT INTO part VALUES ('p2', 'm2', '{\"type\":\"tool\",\"text\":\"ran\"}');"
              "INSERT INTO part VALUES ('p3', 'm2', '{\"type\":\"text\",\"text\":\"" +
                  std::string(2100, 'y') +
                  "\"}');"
                  "INSERT INTO part VALUES ('p4', 'm4', '{\"type\":\"text\",\"text\":\"\"}');"
                  "INSERT INTO part VALUES ('p5', 'm2', 'broken');"
                  "INSERT INTO part VALUES ('p6', 'm3', '{\"type\":\"text\",\"text\":\"tool role\"}');");
  auto doc = extract_context(AgentName::OpenCode, install, session_in(opencode_db()));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->messages, (std::vector<HandoffMessage>{{Role::User, "question"},
                                                        {Role::Assistant, std::string(2000, 'y') + " …[truncated]"},
                                                        {Role::Assistant, ""}}));
  EXPECT_EQ(doc->fidelity, Fidelity::Partial);
  EXPECT_EQ(doc->limitations, (std::vector<std::string>{reconstruction("opencode")}));

  // The store was readable but held nothing for this id, so the reconstruction note remains while
  // the fidelity falls to MetadataOnly.
  auto empty = extract_context(AgentName::OpenCode, install, session_in(opencode_db(), "no-parts"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->messages.empty());
  EXPECT_EQ(empty->fidelity, Fidelity::MetadataOnly);
  EXPECT_EQ(empty->limitations, (std::vector<std::string>{reconstruction("opencode")}));
}

TEST_F(SqliteAgentStore, NothingExtractedGivesTheFailureNote) {
  // Output without JSON counts as no export, and the database path names no file, so both sources
  // fail. SQLite creates a missing file when opened in its default mode, which is why the test
  // ends by looking for one.
  tool.answer("not json at all");
  for (AgentName agent : {AgentName::OpenCode, AgentName::Kilo}) {
    auto doc = extract_context(agent, install, session_in(home / "missing.db"));
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->messages.empty());
    EXPECT_EQ(doc->fidelity, Fidelity::MetadataOnly);
    EXPECT_EQ(doc->limitations,
              (std::vector<std::string>{model::to_string(agent) +
                                        " conversation text could not be extracted from either the official export "
                                        "or its read-only SQLite store."}));
  }
  EXPECT_FALSE(fs::exists(home / "missing.db")) << "the store is never created";
}

}  // namespace
}  // namespace corvandel::adapters::opencode
