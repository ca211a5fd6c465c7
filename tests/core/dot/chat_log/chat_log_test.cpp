/*
 * Exercises the stored chat history against real SQLite files in temporary folders. A turn is
 * made, recorded and read back through recent(), which selects the latest turns but returns them
 * oldest first, with the order of writing deciding between equal times. The tests also hold the
 * log to cutting long texts, replacing a row when its id is recorded again, and refreshing
 * numbered backups on each write. Helpers build turns with chosen times and reduce results to
 * their texts for comparison.
 */
#include "core/dot/chat_log/chat_log.h"

#include <gtest/gtest.h>

#include "core/base/util/sqlite.h"
#include "core/base/util/uuid.h"
#include "tests/support/test_support.h"

namespace corvandel::dot::chat_log {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;

// Takes a piece and not a char, so characters of several bytes can be repeated whole.
std::string repeat(std::string_view piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// make() stamps the current time; overwriting it lets the tests place turns in the same second or
// out of order.
ChatTurn turn_at(std::int64_t ts, std::string text) {
  ChatTurn turn = ChatTurn::make("user", "/work/project", text);
  turn.ts = ts;
  return turn;
}

std::vector<std::string> texts(const std::vector<ChatTurn>& turns) {
  std::vector<std::string> out;
  for (const auto& turn : turns) out.push_back(turn.text);
  return out;
}

TEST(ChatLog, TextsKeepTheirFirstTwoThousandCharacters) {
  struct Case {
    std::string name;
    std::string text;
    std::string kept;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  // The limit counts characters, not bytes: 2000 two-byte characters are 4000 bytes and stay
  // whole. Each stray 0xFF becomes one replacement character, so 2500 of them are cut to 2000,
  // while the two bytes of an unfinished character become a single replacement.
  const std::vector<Case> cases = {
      {"2500 ascii", repeat("a", 2500), repeat("a", 2000)},
      {"2000 two-byte", repeat("é", 2000), repeat("é", 2000)},
      {"2001 four-byte", repeat("😀", 2001), repeat("😀", 2000)},
      {"short", "hello", "hello"},
      {"invalid bytes", repeat("\xff", 2500), repeat(replacement, 2000)},
      {"cut inside a character", "ok" + std::string("\xE2\x82"), "ok" + replacement},
  };
  TempDir dir;
  auto log = ChatLog::open(dir / "dot.sqlite3");
  ASSERT_TRUE(log) << log.error().full_message();
  // All cases share one log, so recent(1) must return the row just written even when several fall
  // in the same second.
  for (const Case& c : cases) {
    ChatTurn turn = ChatTurn::make("user", "", c.text);
    EXPECT_EQ(turn.text, c.kept) << c.name;
    // A text changed after it was made is cut again when stored.
    turn.text = c.text;
    ASSERT_TRUE(log->record(turn)) << c.name;
    auto stored = log->recent(1);
    ASSERT_TRUE(stored && stored->size() == 1u) << c.name;
    EXPECT_EQ(stored->front().text, c.kept) << c.name;
  }
}

TEST(ChatLog, MadeTurnsHaveAFreshIdAndNoTask) {
  ChatTurn a = ChatTurn::make("dot", "p", "hi");
  ChatTurn b = ChatTurn::make("dot", "p", "hi");
  EXPECT_TRUE(util::is_uuid(a.id));
  // Both turns have equal arguments, so an id derived from the content would fail here.
  EXPECT_NE(a.id, b.id);
  EXPECT_GT(a.ts, 1700000000);
  EXPECT_EQ(a.role, "dot");
  EXPECT_EQ(a.project, "p");
  EXPECT_FALSE(a.task_id);
}

TEST(ChatLog, RecentGivesTheLatestInTheOrderWritten) {
  TempDir dir;
  auto log = ChatLog::open(dir / "dot.sqlite3").value();
  // Written out of time order; three share one second.
  for (const auto& turn : {turn_at(20, "b1"), turn_at(10, "a"), turn_at(20, "b2"), turn_at(30, "c"),
                           turn_at(20, "b3")}) {
    ASSERT_TRUE(log.record(turn));
  }
  // A limit of 2 selects the newest two, "b3" and "c", and gives them oldest first. Zero returns
  // nothing, a negative limit returns all rows, and one above the row count is no error.
  struct Case {
    std::int64_t limit;
    std::vector<std::string> texts;
  };
  for (const Case& c : {Case{0, {}}, Case{2, {"b3", "c"}}, Case{4, {"b1", "b2", "b3", "c"}},
                        Case{-1, {"a", "b1", "b2", "b3", "c"}}, Case{99, {"a", "b1", "b2", "b3", "c"}}}) {
    auto recent = log.recent(c.limit);
    ASSERT_TRUE(recent) << recent.error().full_message();
    EXPECT_EQ(texts(*recent), c.texts) << c.limit;
  }
}

TEST(ChatLog, RecordingAnIdAgainKeepsOneRowPlacedLastInItsSecond) {
  TempDir dir;
  auto log = ChatLog::open(dir / "dot.sqlite3").value();
  ChatTurn first = turn_at(5, "first");
  ASSERT_TRUE(log.record(first));
  ASSERT_TRUE(log.record(turn_at(5, "second")));
  ASSERT_TRUE(log.record(turn_at(5, "third")));
  // The id and time stay the same and only the text changes. The row is replaced and now counts as
  // the last one written in second 5, so it moves behind "third".
  first.text = "first, again";
  ASSERT_TRUE(log.record(first));
  EXPECT_EQ(texts(log.recent(-1).value()), (std::vector<std::string>{"second", "third", "first, again"}));
}

TEST(ChatLog, FieldsRoundTripWithAndWithoutATask) {
  TempDir dir;
  const fs::path path = dir / "dot.sqlite3";
  ChatTurn plain = ChatTurn::make("user", "", "no task here");
  ChatTurn started = ChatTurn::make("dot", "/work/p", "started one");
  started.task_id = "task-123";
  {
    // Scoped to this block so that the log is closed before the same file is opened again.
    auto log = ChatLog::open(path).value();
    ASSERT_TRUE(log.record(plain));
    ASSERT_TRUE(log.record(started));
  }
  // Opening again leaves the table and its rows as they were.
  auto log = ChatLog::open(path).value();
  auto turns = log.recent(-1).value();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0], plain);
  EXPECT_EQ(turns[1], started);
  // A missing task must come back as an empty optional, not as an empty string.
  EXPECT_FALSE(turns[0].task_id.has_value());
  EXPECT_EQ(turns[0].project, "");
}

TEST(ChatLog, EveryRecordRefreshesTheBackup) {
  TempDir dir;
  const fs::path path = dir / "dot.sqlite3";
  auto log = ChatLog::open(path).value();
  ASSERT_TRUE(log.record(ChatTurn::make("user", "", "one")));
  ASSERT_TRUE(log.record(ChatTurn::make("dot", "", "two")));
  // Opened read-only, so checking the backup cannot change it.
  auto backup = util::Database::open(storage::backup_path(path, 1), {.read_only = true}).value();
  auto count = backup.prepare("SELECT count(*) FROM dot_chat").value();
  ASSERT_TRUE(count.step());
  // Both rows are in the newest backup, so it is taken after the write and not before it.
  EXPECT_EQ(count.column_int64(0), 2);
  EXPECT_TRUE(fs::exists(storage::backup_path(path, 2)));
}

TEST(ChatLog, OpenDefaultCreatesTheDotHome) {
  TempDir dir;
  // Two levels that do not exist yet, so opening has to create the parent folders as well.
  ScopedEnv home("CORVANDEL_HOME", (dir / "nested" / "home").native());
  auto log = ChatLog::open_default();
  ASSERT_TRUE(log) << log.error().full_message();
  ASSERT_TRUE(log->record(ChatTurn::make("user", "", "hello")));
  EXPECT_TRUE(fs::is_regular_file(dir / "nested" / "home" / "dot.sqlite3"));
}

TEST(ChatLog, OpenFailureNamesTheLog) {
  TempDir dir;
  // A folder where the database file belongs makes the open fail without relying on permissions.
  fs::create_directory(dir / "dot.sqlite3");
  auto log = ChatLog::open(dir / "dot.sqlite3");
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message(), "could not open the chat log " + (dir / "dot.sqlite3").native());
}

}  // namespace
}  // namespace corvandel::dot::chat_log
