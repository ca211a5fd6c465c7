// Whole processes on one dot home: the records helper program writes task
// lines, turns and chat messages from several processes at once, or holds the database
// open while this test damages it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/base/util/process.h"
#include "core/dot/chat_log/chat_log.h"
#include "core/dot/storage/storage.h"
#include "core/dot/task_log/task_log.h"
#include "tests/support/test_support.h"

namespace corvandel::dot::task_log {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;

// Together 4 × 12 = 48 rounds, and so 48 rows expected in each table.
constexpr int kProcesses = 4;
constexpr int kRounds = 12;

// Both streams are pipes: a holding worker waits on its input until the test writes to it or
// closes it, and its output tells the test when it is ready. The home is passed in the environment
// because the worker opens the default paths.
util::Child start_worker(const fs::path& home, const std::vector<std::string>& args) {
  util::Command command(CORVANDEL_DOT_RECORDS_WORKER);
  command.args(args).env("CORVANDEL_HOME", home.string()).stdin_mode(util::Stdio::Piped).stdout_mode(util::Stdio::Piped);
  return util::spawn(command).value();
}

// One line of the child's output, read a byte at a time so that nothing
// after it is taken from the pipe.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  // End of file and a read error end the line as a newline does, so a worker that dies early gives
  // a short or empty string that fails the comparison.
  return line;
}

std::int64_t row_count(util::Database& db, const std::string& sql) {
  auto stmt = db.prepare(sql).value();
  // COUNT(*) gives a row even for an empty table, and the column can be read only while the
  // statement stands on that row.
  EXPECT_EQ(stmt.step().value(), util::StepResult::Row) << sql;
  return stmt.column_int64(0);
}

TEST(SeveralProcesses, WriteOneHomeAtOnceAndEveryRowArrivesAndIsBackedUp) {
  TempDir home;
  std::vector<util::Child> workers;
  // All workers are started before the first is waited for; waiting inside this loop would run
  // them one after another and test no contention.
  for (int p = 0; p < kProcesses; ++p) {
    workers.push_back(start_worker(home.path(), {"write", "w" + std::to_string(p), std::to_string(kRounds)}));
  }
  for (auto& worker : workers) EXPECT_EQ(util::exit_code(worker.wait().value()), 0);

  const fs::path database = home / "dot.sqlite3";
  auto log = TaskLog::open(database).value();
  std::set<std::string> ids;
  const auto lines = log.recent(std::nullopt, -1);
  ASSERT_TRUE(lines) << lines.error().full_message();
  for (const auto& line : *lines) ids.insert(line.id);
  std::set<std::string> expected;
  for (int p = 0; p < kProcesses; ++p) {
    for (int r = 0; r < kRounds; ++r) expected.insert("w" + std::to_string(p) + "-" + std::to_string(r));
  }
  // Equal sets show that no line is missing or foreign. A set hides repeats, which the row counts
  // below would reveal: they must be exactly 48.
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(row_count(log.database(), "SELECT COUNT(*) FROM turn"), kProcesses * kRounds);
  EXPECT_EQ(row_count(log.database(), "SELECT COUNT(*) FROM task_log_fts"), kProcesses * kRounds);
  std::set<std::string> messages;
  auto chat = chat_log::ChatLog::open(database);
  ASSERT_TRUE(chat) << chat.error().full_message();
  const auto turns = chat->recent(-1);
  ASSERT_TRUE(turns) << turns.error().full_message();
  for (const auto& turn : *turns) messages.insert(turn.text);
  EXPECT_EQ(messages, expected);

  // Seven generations, the newest holding every row; no snapshot or
  // temporary file left behind.
  for (unsigned n = 1; n <= storage::kBackupGenerations; ++n) EXPECT_TRUE(fs::exists(storage::backup_path(database, n))) << n;
  // The 48 rounds commit far more changes than there are generations, so the oldest must have been
  // dropped many times by now.
  EXPECT_FALSE(fs::exists(storage::backup_path(database, storage::kBackupGenerations + 1)));
  for (const auto& entry : fs::directory_iterator(home.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".snapshot."), std::string::npos) << name;
    EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
  }
  // The last backup has to hold the rows of all four workers, not just those of the process that
  // wrote it.
  auto newest = util::Database::open(storage::backup_path(database, 1), {.read_only = true}).value();
  EXPECT_EQ(row_count(newest, "SELECT COUNT(*) FROM task_log"), kProcesses * kRounds);
  EXPECT_EQ(row_count(newest, "SELECT COUNT(*) FROM turn"), kProcesses * kRounds);
  EXPECT_EQ(row_count(newest, "SELECT COUNT(*) FROM dot_chat"), kProcesses * kRounds);
}

TEST(SeveralProcesses, ADamagedDatabaseAnotherProcessHoldsIsReportedAndRepairedOnceItLetsGo) {
  TempDir home;
  const fs::path database = home / "dot.sqlite3";
  {
    // Recording leaves a backup holding t1, which the repair at the end depends on; the scope
    // closes this log so that the worker is the one remaining holder.
    auto log = TaskLog::open(database).value();
    ASSERT_TRUE(log.record({"t1", 1, "/p", "claude", "first", "done", "", "", false}).has_value());
  }
  util::Child holder = start_worker(home.path(), {"hold"});
  // Waiting for this word makes sure the worker has the database open before the file is damaged.
  ASSERT_EQ(read_line(holder.stdout_pipe().get()), "open");

  const std::string garbage(static_cast<std::size_t>(fs::file_size(database)), '\x5a');
  // Truncating rewrites the same inode, so the worker still holds the very file that the next open
  // examines. The temporary stream is flushed and closed at the end of the statement.
  std::ofstream(database, std::ios::binary | std::ios::trunc) << garbage;

  auto refused = TaskLog::open(database);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "could not open task log " + database.string());
  auto chain = refused.error().chain();
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[1], "database is corrupt and still in use");
  EXPECT_EQ(corvandel::testing::read_file(database), garbage);

  // The newline ends the worker's wait. Its exit is awaited before the next open, as the repair
  // would otherwise race with its closing.
  ASSERT_TRUE(util::write_all(holder.stdin_pipe().get(), "\n", 1).has_value());
  holder.stdin_pipe().reset();
  EXPECT_EQ(util::exit_code(holder.wait().value()), 0);

  auto repaired = TaskLog::open(database).value();
  // The file itself held nothing but filler, so this text can only have come from a backup.
  EXPECT_EQ(repaired.get("t1").value()->task, "first");
}

}  // namespace
}  // namespace corvandel::dot::task_log
