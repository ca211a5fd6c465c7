#include "core/base/util/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/util/fd.h"
#include "tests/support/test_support.h"

namespace corvandel::util {
namespace {

using corvandel::testing::TempDir;

int primary_code(const Error& error) {
  const auto* cause = error.find<SqliteError>();
  return cause == nullptr ? -1 : cause->primary();
}

Database open_with_table(const std::filesystem::path& path) {
  auto db = Database::open(path);
  if (!db) throw std::runtime_error(db.error().full_message());
  EXPECT_TRUE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, x REAL, s TEXT, b BLOB)"));
  return std::move(*db);
}

std::int64_t count_rows(Database& db) {
  auto stmt = db.prepare("SELECT count(*) FROM t");
  EXPECT_TRUE(stmt && stmt->step().value() == StepResult::Row);
  return stmt->column_int64(0);
}

TEST(Sqlite, BindsAndReadsEveryColumnType) {
  TempDir dir;
  Database db = open_with_table(dir / "a.db");
  auto insert = *db.prepare("INSERT INTO t (n, x, s, b) VALUES (?1, :x, :s, :b)");
  const std::vector<std::uint8_t> blob = {0, 1, 0xff};
  ASSERT_TRUE(insert.bind_int64(1, -(std::int64_t{1} << 40)));
  ASSERT_TRUE(insert.bind_double(":x", 2.5));
  ASSERT_TRUE(insert.bind_text(":s", std::string_view("h\0é", 4)));
  ASSERT_TRUE(insert.bind_blob(":b", blob));
  ASSERT_TRUE(insert.run());
  EXPECT_EQ(db.last_insert_rowid(), 1);
  EXPECT_EQ(db.changes(), 1);

  // Reused with other bindings: NULLs and an empty blob, which is not NULL.
  ASSERT_TRUE(insert.reset());
  ASSERT_TRUE(insert.bind_null(1));
  ASSERT_TRUE(insert.bind_null(":x"));
  ASSERT_TRUE(insert.bind_null(":s"));
  ASSERT_TRUE(insert.bind_blob(":b", std::span<const std::uint8_t>()));
  ASSERT_TRUE(insert.run());
  EXPECT_EQ(insert.bind_text(":missing", "v").error().full_message(), "no SQL parameter named :missing");

  auto select = *db.prepare("SELECT n, x, s, b FROM t ORDER BY id");
  ASSERT_EQ(*select.step(), StepResult::Row);
  EXPECT_EQ(select.column_int64(0), -(std::int64_t{1} << 40));
  EXPECT_EQ(select.column_double(1), 2.5);
  EXPECT_EQ(select.column_text(2), std::string("h\0é", 4));
  EXPECT_EQ(select.column_blob(3), blob);
  ASSERT_EQ(*select.step(), StepResult::Row);
  EXPECT_TRUE(select.column_is_null(0));
  EXPECT_TRUE(select.column_is_null(2));
  EXPECT_FALSE(select.column_is_null(3));
  EXPECT_TRUE(select.column_blob(3).empty());
  EXPECT_EQ(*select.step(), StepResult::Done);
}

Result<void> insert_then_fail(Database& db, bool fail_midway) {
  auto tx = TRY(Transaction::begin(db));
  TRY(db.exec("INSERT INTO t (n) VALUES (1)"));
  if (fail_midway) return fail("stopped halfway");
  TRY(db.exec("INSERT INTO t (n) VALUES (2)"));
  return tx.commit();
}

TEST(Sqlite, TransactionRollsBackOnEveryEarlyReturn) {
  TempDir dir;
  Database db = open_with_table(dir / "a.db");
  EXPECT_FALSE(insert_then_fail(db, true));
  EXPECT_EQ(count_rows(db), 0);
  // A failing statement inside the transaction rolls back the earlier insert too.
  auto failing = [&]() -> Result<void> {
    auto tx = TRY(Transaction::begin(db));
    TRY(db.exec("INSERT INTO t (n) VALUES (1)"));
    TRY(db.exec("INSERT INTO t (id) VALUES (1)"));  // primary key clash
    return tx.commit();
  };
  auto result = failing();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().find<SqliteError>()->code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(count_rows(db), 0);

  ASSERT_TRUE(insert_then_fail(db, false));
  EXPECT_EQ(count_rows(db), 2);
}

TEST(Sqlite, ImmediateTransactionFailsBusyWhileAnotherWriterHoldsTheLock) {
  TempDir dir;
  Database first = open_with_table(dir / "a.db");
  auto second = *Database::open(dir / "a.db", {.busy_timeout = std::chrono::milliseconds(50)});
  auto held = *Transaction::begin(first);
  auto blocked = Transaction::begin(second);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(primary_code(blocked.error()), SQLITE_BUSY);
  EXPECT_TRUE(is_busy(blocked.error()));
  EXPECT_TRUE(is_passing(blocked.error()));
  // Past the wait, the user reads which file and that trying again helps.
  EXPECT_EQ(blocked.error().full_message(),
            "Another Corvandel process kept " + (dir / "a.db").string() + " locked for 50 ms; try again in a moment");
  auto write = second.exec("INSERT INTO t (n) VALUES (1)");
  ASSERT_FALSE(write);
  EXPECT_TRUE(is_busy(write.error())) << write.error().full_message();
}

// Threads of one process take turns at a file before SQLite's lock: a turn
// kept without a commit fails the next thread's begin as a kept lock does,
// and once given back the next thread writes.
TEST(Sqlite, AnotherThreadsTransactionWaitsForTheTurnAndFailsWhenItIsKept) {
  TempDir dir;
  Database first = open_with_table(dir / "a.db");
  auto second = *Database::open(dir / "a.db", {.busy_timeout = std::chrono::milliseconds(50)});
  std::optional<Transaction> held(*Transaction::begin(first));
  std::thread([&] {
    auto blocked = Transaction::begin(second);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(is_busy(blocked.error()));
    EXPECT_EQ(blocked.error().full_message(), "Another Corvandel process kept " + (dir / "a.db").string() +
                                                  " locked for 50 ms; try again in a moment");
  }).join();
  ASSERT_TRUE(held->commit());
  held.reset();
  std::thread([&] {
    auto turn = Transaction::begin(second);
    ASSERT_TRUE(turn) << turn.error().full_message();
    EXPECT_TRUE(second.exec("INSERT INTO t (n) VALUES (3)"));
    EXPECT_TRUE(turn->commit());
  }).join();
  EXPECT_EQ(count_rows(first), 1);
}

// A writer that commits again and again keeps the lock nearly all the
// time, well past the waiting connection's limit: the waiter sees the
// commits, waits its turn and writes rather than fail. The limit is long
// enough that a busy machine never stalls the committer past it between
// two commits, which would rightly count as a kept lock.
TEST(Sqlite, AWriterQueuedBehindCommittingWritersWaitsPastItsLimit) {
  TempDir dir;
  Database busy = open_with_table(dir / "a.db");
  ASSERT_TRUE(busy.pragma("journal_mode", "WAL"));
  const std::chrono::milliseconds limit(1000);
  auto waiter = *Database::open(dir / "a.db", {.busy_timeout = limit});
  std::atomic<bool> holding{false};
  std::thread committer([&] {
    const auto until = std::chrono::steady_clock::now() + 5 * limit / 2;
    std::optional<Transaction> tx(*Transaction::begin(busy));
    holding = true;
    for (;;) {
      ASSERT_TRUE(busy.exec("INSERT INTO t (n) VALUES (1)"));
      ASSERT_TRUE(tx->commit());
      if (std::chrono::steady_clock::now() >= until) return;
      tx.emplace(*Transaction::begin(busy));
    }
  });
  while (!holding) std::this_thread::yield();
  auto written = waiter.exec("INSERT INTO t (n) VALUES (2)");
  committer.join();
  EXPECT_TRUE(written) << written.error().full_message();
}

TEST(Sqlite, AFailureIsPassingOnlyWhenWaitingCanCureIt) {
  const struct {
    int code;
    bool passing;
  } cases[] = {
      {SQLITE_BUSY, true},     {SQLITE_BUSY_SNAPSHOT, true}, {SQLITE_IOERR_WRITE, true}, {SQLITE_FULL, true},
      {SQLITE_READONLY, true}, {SQLITE_READONLY_DBMOVED, false}, {SQLITE_CORRUPT, false}, {SQLITE_NOTADB, false},
      {SQLITE_CONSTRAINT_UNIQUE, false}, {SQLITE_ERROR, false}, {SQLITE_LOCKED, false},
  };
  for (const auto& c : cases) {
    const Error error = Error::with_cause(SqliteError{c.code}, "x").context("outer");
    EXPECT_EQ(is_passing(error), c.passing) << c.code;
    EXPECT_EQ(is_damaged_database(error), (c.code & 0xff) == SQLITE_CORRUPT || (c.code & 0xff) == SQLITE_NOTADB);
  }
  EXPECT_FALSE(is_passing(Error::msg("plain")));
}

TEST(Sqlite, BackoffDoublesUpToItsLongestPauseAndStartsOverWhenReset) {
  Backoff backoff(std::chrono::milliseconds(10), std::chrono::milliseconds(45));
  std::vector<long> pauses;
  for (int i = 0; i < 5; ++i) pauses.push_back(backoff.next().count());
  EXPECT_EQ(pauses, (std::vector<long>{10, 20, 40, 45, 45}));
  backoff.reset();
  EXPECT_EQ(backoff.next().count(), 10);
}

// A store's file that SQLite finds damaged is set aside, kept byte for
// byte, and a new store opens in its place; the notice names both files.
TEST(Sqlite, ADamagedStoreIsSetAsideAndANewOneStarted) {
  TempDir dir;
  const auto file = dir / "store.db";
  const std::string garbage(5000, 'g');
  corvandel::testing::write_file(file, garbage);
  std::vector<std::string> notices;
  set_notice_sink([&](const std::string& text) { notices.push_back(text); });
  int opens = 0;
  auto opened = open_setting_aside(file, [&]() -> Result<Database> {
    ++opens;
    Database db = TRY(Database::open(file));
    TRY(db.exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, n INTEGER, x REAL, s TEXT, b BLOB)"));
    return db;
  });
  set_notice_sink(nullptr);
  ASSERT_TRUE(opened) << opened.error().full_message();
  EXPECT_EQ(opens, 1) << "the check found the damage first";
  EXPECT_EQ(count_rows(*opened), 0);
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("store.db.corrupt-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(corvandel::testing::read_file(aside[0]), garbage);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], file.string() + " could not be read (file is not a database); it was set aside as " +
                            aside[0].string() + "; a new one was started");

  // Other failures are the caller's, and nothing is set aside for them.
  opens = 0;
  auto refused = open_setting_aside(file, [&]() -> Result<Database> {
    ++opens;
    return fail(Error::with_cause(SqliteError{SQLITE_BUSY}, "database is locked"));
  });
  EXPECT_FALSE(refused);
  EXPECT_EQ(opens, 1);
}

// A store with a whole header whose pages are damaged opens without a word
// from SQLite, then fails every statement that reads them; one where only
// an index disagrees with its table passes the quick check and fails the
// first statement that changes the row. Either is set aside at its next
// open and a new store started.
TEST(Sqlite, AStoreDamagedBelowItsHeaderIsSetAsideAtItsNextOpen) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> damage;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"pages overwritten",
       [](const std::filesystem::path& file) {
         std::string bytes = corvandel::testing::read_file(file);
         ASSERT_GT(bytes.size(), 8192u + 65536u);
         bytes.replace(8192, 65536, std::string(65536, 'x'));
         corvandel::testing::write_file(file, bytes);
       },
       "database disk image is malformed"},
      {"index behind its table",
       [](const std::filesystem::path& file) {
         // The index leaves the schema while a row changes, then comes back.
         Database db = Database::open(file).value();
         sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
         std::string root_page;
         {
           auto root = db.prepare("SELECT rootpage FROM sqlite_schema WHERE name='tn'").value();
           ASSERT_EQ(root.step().value(), StepResult::Row);
           root_page = std::to_string(root.column_int64(0));
         }
         ASSERT_TRUE(db.exec("PRAGMA writable_schema=ON; DELETE FROM sqlite_schema WHERE name='tn';"));
         Database other = Database::open(file).value();
         ASSERT_TRUE(other.exec("UPDATE t SET n=-1 WHERE id=1"));
         ASSERT_TRUE(db.exec("INSERT INTO sqlite_schema VALUES('index','tn','t'," + root_page +
                             ",'CREATE INDEX tn ON t(n)'); PRAGMA writable_schema=OFF;"));
       },
       "database disk image is malformed"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto file = dir / "store.db";
    {
      Database db = open_with_table(file);
      ASSERT_TRUE(db.exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<1000) "
                          "INSERT INTO t(n, s) SELECT i, printf('%.200c', 'r') FROM k; CREATE INDEX tn ON t(n);"));
    }
    c.damage(file);
    auto open = [&]() -> Result<Database> {
      Database db = TRY(Database::open(file));
      TRY(db.exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, n INTEGER, x REAL, s TEXT, b BLOB)"));
      return db;
    };
    std::vector<std::string> notices;
    set_notice_sink([&](const std::string& text) { notices.push_back(text); });
    if (c.name == "index behind its table") {
      Database in_use = open_setting_aside(file, open).value();
      auto failed = in_use.exec("DELETE FROM t WHERE id=1");
      ASSERT_FALSE(failed) << c.name;
      EXPECT_TRUE(is_damaged_database(failed.error())) << failed.error().full_message();
    }
    auto opened = open_setting_aside(file, open);
    set_notice_sink(nullptr);
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().full_message();
    EXPECT_EQ(count_rows(*opened), 0) << c.name;
    ASSERT_EQ(notices.size(), 1u) << c.name;
    EXPECT_TRUE(notices[0].starts_with(file.string() + " could not be read (" + c.cause)) << notices[0];
    EXPECT_TRUE(notices[0].ends_with("; a new one was started")) << notices[0];
  }
}

// A store the check found whole is not read through again while it stays
// as it was: damage that leaves its size and time alone is found by the
// statements that read it, and the store is set aside at its next open; a
// changed file is checked again.
TEST(Sqlite, AStoreFoundWholeIsCheckedAgainOnlyOnceItChanges) {
  for (const bool keep_time : {true, false}) {
    TempDir dir;
    const auto file = dir / "store.db";
    {
      Database db = open_with_table(file);
      ASSERT_TRUE(db.exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<1000) "
                          "INSERT INTO t(n, s) SELECT i, printf('%.200c', 'r') FROM k"));
    }
    auto open = [&]() -> Result<Database> {
      Database db = TRY(Database::open(file));
      TRY(db.exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, n INTEGER, x REAL, s TEXT, b BLOB)"));
      return db;
    };
    {
      Database whole = open_setting_aside(file, open).value();
      ASSERT_EQ(count_rows(whole), 1000);
    }
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::string bytes = corvandel::testing::read_file(file);
    bytes.replace(8192, 65536, std::string(65536, 'x'));
    corvandel::testing::write_file(file, bytes);
    if (keep_time) {
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    std::vector<std::string> notices;
    set_notice_sink([&](const std::string& text) { notices.push_back(text); });
    auto again = open_setting_aside(file, open);
    ASSERT_TRUE(again) << again.error().full_message();
    if (keep_time) {
      EXPECT_TRUE(notices.empty()) << "an unchanged file was read through again";
      EXPECT_FALSE(again->exec("SELECT sum(length(s)) FROM t"));
      again = open_setting_aside(file, open);
      ASSERT_TRUE(again) << again.error().full_message();
    }
    set_notice_sink(nullptr);
    EXPECT_EQ(count_rows(*again), 0) << keep_time;
    EXPECT_EQ(notices.size(), 1u) << keep_time;
  }
}

// Another process found the same damage first and started a new file: the
// file now at the path is not the one found damaged, and stays.
TEST(Sqlite, AFileReplacedSinceItWasFoundDamagedIsLeftAlone) {
  TempDir dir;
  const auto file = dir / "store.db";
  corvandel::testing::write_file(file, "damaged");
  const auto seen = file_identity(file);
  std::filesystem::rename(file, dir / "elsewhere");
  corvandel::testing::write_file(file, "new");
  auto aside = set_aside(file, seen, "damaged");
  ASSERT_TRUE(aside) << aside.error().full_message();
  EXPECT_FALSE(*aside);
  EXPECT_EQ(corvandel::testing::read_file(file), "new");
}

TEST(Sqlite, ReadOnlyOpenRefusesWrites) {
  TempDir dir;
  { open_with_table(dir / "a.db"); }
  auto db = Database::open(dir / "a.db", {.read_only = true});
  ASSERT_TRUE(db) << db.error().full_message();
  EXPECT_EQ(count_rows(*db), 0);
  auto write = db->exec("INSERT INTO t (n) VALUES (1)");
  ASSERT_FALSE(write);
  EXPECT_EQ(primary_code(write.error()), SQLITE_READONLY);
  EXPECT_FALSE(write.error().message().empty());

  auto missing = Database::open(dir / "missing.db", {.read_only = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(primary_code(missing.error()), SQLITE_CANTOPEN);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
  EXPECT_FALSE(Database::open(dir / "also-missing.db", {.create = false}));
}

TEST(Sqlite, Fts5AndJsonFunctionsArePresent) {
  TempDir dir;
  auto db = *Database::open(dir / "a.db");
  ASSERT_TRUE(db.exec("CREATE VIRTUAL TABLE docs USING fts5(body)"));
  ASSERT_TRUE(db.exec("INSERT INTO docs (body) VALUES ('the quick brown fox'), ('lazy dogs sleep')"));
  auto search = *db.prepare("SELECT body FROM docs WHERE docs MATCH ?1");
  ASSERT_TRUE(search.bind_text(1, "quick"));
  ASSERT_EQ(*search.step(), StepResult::Row);
  EXPECT_EQ(search.column_text(0), "the quick brown fox");
  EXPECT_EQ(*search.step(), StepResult::Done);

  auto extract = *db.prepare("SELECT json_extract(?1, '$.a.b[1]')");
  ASSERT_TRUE(extract.bind_text(1, R"({"a":{"b":[1,"two"]}})"));
  ASSERT_EQ(*extract.step(), StepResult::Row);
  EXPECT_EQ(extract.column_text(0), "two");
}

TEST(Sqlite, PrepareAndPragmaRefuseExtraSql) {
  TempDir dir;
  Database db = open_with_table(dir / "a.db");
  EXPECT_TRUE(db.prepare("SELECT 1; -- note\n"));
  EXPECT_FALSE(db.prepare("SELECT 1; DROP TABLE t"));
  EXPECT_FALSE(db.prepare("   "));
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(primary_code(bad.error()), SQLITE_ERROR);
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos) << bad.error().message();

  EXPECT_EQ(*db.pragma("journal_mode", "WAL"), "wal");
  EXPECT_EQ(*db.pragma("main.journal_mode"), "wal");
  EXPECT_EQ(*db.pragma("cache_size", "-2000"), "");
  EXPECT_FALSE(db.pragma("journal_mode", "WAL; DROP TABLE t"));
  EXPECT_FALSE(db.pragma("journal_mode; DROP TABLE t"));
  EXPECT_EQ(count_rows(db), 0);
}


TEST(Sqlite, DeferredTransactionTakesTheWriteLockAtItsFirstWrite) {
  TempDir dir;
  Database first = open_with_table(dir / "a.db");
  ASSERT_TRUE(first.exec("PRAGMA journal_mode=WAL"));
  auto second = *Database::open(dir / "a.db", {.busy_timeout = std::chrono::milliseconds(50)});
  {
    auto reading = *Transaction::begin_deferred(first);
    EXPECT_EQ(count_rows(first), 0);
    // Only a read so far: another writer still gets in.
    auto other = Transaction::begin(second);
    ASSERT_TRUE(other) << other.error().full_message();
    ASSERT_TRUE(second.exec("INSERT INTO t (n) VALUES (1)"));
    ASSERT_TRUE(other->commit());
  }
  auto writing = *Transaction::begin_deferred(first);
  ASSERT_TRUE(first.exec("INSERT INTO t (n) VALUES (2)"));
  auto blocked = Transaction::begin(second);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(primary_code(blocked.error()), SQLITE_BUSY);
  ASSERT_TRUE(writing.commit());
  EXPECT_EQ(count_rows(second), 2);
}

TEST(Sqlite, NoFollowOpenWithoutCreateRefusesLinksAndMissingFiles) {
  TempDir dir;
  { open_with_table(dir / "real.db"); }
  std::filesystem::create_symlink(dir / "real.db", dir / "link.db");
  const SqliteOpenOptions strict{.create = false, .no_follow = true};
  auto linked = Database::open(dir / "link.db", strict);
  ASSERT_FALSE(linked);
  EXPECT_EQ(primary_code(linked.error()), SQLITE_CANTOPEN);
  EXPECT_FALSE(Database::open(dir / "missing.db", strict));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
  EXPECT_TRUE(Database::open(dir / "real.db", strict));
}

// The folder is swapped for a link out of it once it is open: the file,
// its journal and a later open all stay in the folder first opened.
TEST(Sqlite, OpenInReachesTheFileThroughTheOpenFolderOnly) {
  namespace fs = std::filesystem;
  TempDir dir;
  fs::create_directories(dir / "state");
  fs::create_directories(dir / "outside");
  const UniqueFd folder = open_fd((dir / "state").c_str(), O_RDONLY | O_DIRECTORY).value();
  fs::rename(dir / "state", dir / "moved");
  fs::create_directory_symlink(dir / "outside", dir / "state");
  {
    Database db = Database::open_in(folder.get(), "ledger.sqlite3").value();
    ASSERT_TRUE(db.exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)"));
  }
  EXPECT_TRUE(Database::open_in(folder.get(), "ledger.sqlite3"));
  EXPECT_TRUE(fs::is_regular_file(dir / "moved/ledger.sqlite3"));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));

  fs::create_symlink(dir / "outside/x.sqlite3", dir / "moved/link.sqlite3");
  auto linked = Database::open_in(folder.get(), "link.sqlite3");
  ASSERT_FALSE(linked);
  EXPECT_EQ(primary_code(linked.error()), SQLITE_CANTOPEN);
  EXPECT_FALSE(Database::open_in(folder.get(), "../x.sqlite3"));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST(Sqlite, ExtendedCodeIsFoundUnderContextLayers) {
  TempDir dir;
  Database db = open_with_table(dir / "a.db");
  auto clash = [&]() -> Result<void> {
    TRY_CONTEXT(db.exec("INSERT INTO t (id) VALUES (1); INSERT INTO t (id) VALUES (1)"), "recording");
    return {};
  };
  auto result = with_context(clash(), "could not save");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "could not save");
  ASSERT_NE(result.error().find<SqliteError>(), nullptr);
  EXPECT_EQ(result.error().find<SqliteError>()->code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(result.error().find<SqliteError>()->primary(), SQLITE_CONSTRAINT);
}

TEST(Sqlite, PageCapRefusesGrowthAndVacuumIntoWritesACopy) {
  TempDir dir;
  Database db = open_with_table(dir / "a.db");
  const auto pages = std::stoll(*db.pragma("page_count"));
  EXPECT_EQ(*db.pragma("max_page_count", std::to_string(pages + 1)), std::to_string(pages + 1));
  auto grow = db.exec("INSERT INTO t (b) VALUES (zeroblob(1000000))");
  ASSERT_FALSE(grow);
  EXPECT_EQ(primary_code(grow.error()), SQLITE_FULL);

  ASSERT_TRUE(db.exec("INSERT INTO t (n) VALUES (7)"));
  // A file name with a quote: bound as a parameter, it is never read as SQL.
  const auto copy = dir / "co'py.db";
  auto vacuum = *db.prepare("VACUUM INTO ?1");
  ASSERT_TRUE(vacuum.bind_text(1, copy.native()));
  ASSERT_TRUE(vacuum.run());
  auto read = *Database::open(copy, {.read_only = true});
  EXPECT_EQ(count_rows(read), 1);
}

// ---- the statement cache ----

// Statements the connection holds, kept or in use.
int live_statements(const Database& db) {
  int count = 0;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db.handle(), nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(db.handle(), stmt)) {
    ++count;
  }
  return count;
}

// Descriptors of this process open on the file.
int descriptors_on(const std::filesystem::path& file) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == file) ++count;
  }
  return count;
}

TEST(SqliteStatementCache, ATextIsPreparedOnceAndEachUseHasAStatementOfItsOwn) {
  TempDir dir;
  Database db = open_with_table(dir / "a.db");
  ASSERT_TRUE(db.exec("INSERT INTO t (n) VALUES (1), (2)"));
  const int before = live_statements(db);
  for (int use = 0; use < 3; ++use) EXPECT_EQ(count_rows(db), 2);
  EXPECT_EQ(live_statements(db), before + 1);
  EXPECT_TRUE(db.prepare("SELECT n FROM t ORDER BY n"));
  EXPECT_EQ(live_statements(db), before + 2);

  // Two uses of one text at once step apart.
  auto outer = *db.prepare("SELECT n FROM t ORDER BY n");
  auto inner = *db.prepare("SELECT n FROM t ORDER BY n");
  ASSERT_EQ(*outer.step(), StepResult::Row);
  ASSERT_EQ(*inner.step(), StepResult::Row);
  ASSERT_EQ(*inner.step(), StepResult::Row);
  EXPECT_EQ(outer.column_int64(0), 1);
  EXPECT_EQ(inner.column_int64(0), 2);

  // Pragmas are prepared each time; a connection keeps a bounded number.
  const int in_use = live_statements(db);
  EXPECT_EQ(*db.pragma("user_version"), "0");
  EXPECT_EQ(live_statements(db), in_use);
  for (int n = 0; n < 200; ++n) ASSERT_TRUE(db.prepare("SELECT " + std::to_string(n)));
  EXPECT_LE(live_statements(db), 64 + in_use);
}

// A statement goes back reset with its parameters cleared: no value of one
// use reaches the next, and a read left halfway holds no lock.
TEST(SqliteStatementCache, NothingOfOneUseReachesTheNext) {
  TempDir dir;
  Database db = open_with_table(dir / "a.db");
  ASSERT_TRUE(db.exec("INSERT INTO t (n) VALUES (1), (2)"));
  {
    auto bound = *db.prepare("SELECT ?1, ?2, n FROM t");
    ASSERT_TRUE(bound.bind_int64(1, 7));
    ASSERT_TRUE(bound.bind_text(2, "secret"));
    ASSERT_EQ(*bound.step(), StepResult::Row);
  }
  {
    auto again = *db.prepare("SELECT ?1, ?2, n FROM t");
    ASSERT_EQ(*again.step(), StepResult::Row);
    EXPECT_TRUE(again.column_is_null(0));
    EXPECT_TRUE(again.column_is_null(1));
  }

  auto writer = *Database::open(dir / "a.db", {.busy_timeout = std::chrono::milliseconds(0)});
  auto written = writer.exec("INSERT INTO t (n) VALUES (3)");
  EXPECT_TRUE(written) << written.error().full_message();
}

// A failed prepare or step reads as before and leaves nothing behind that
// breaks the next use.
TEST(SqliteStatementCache, FailuresReadAsBeforeAndTheNextUseWorks) {
  TempDir dir;
  Database db = open_with_table(dir / "a.db");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto bad = db.prepare("SELEC 1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(primary_code(bad.error()), SQLITE_ERROR);
    EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos) << bad.error().message();
  }
  EXPECT_TRUE(db.prepare("SELECT 1"));
  EXPECT_FALSE(db.prepare("SELECT 1; DROP TABLE t"));

  const char* insert = "INSERT INTO t (id) VALUES (?1)";
  const std::pair<std::int64_t, int> uses[] = {{1, SQLITE_OK}, {1, SQLITE_CONSTRAINT}, {2, SQLITE_OK}};
  for (const auto& [id, code] : uses) {
    auto stmt = *db.prepare(insert);
    ASSERT_TRUE(stmt.bind_int64(1, id));
    auto ran = stmt.run();
    EXPECT_EQ(ran ? SQLITE_OK : primary_code(ran.error()), code) << "id " << id;
  }
  EXPECT_EQ(count_rows(db), 2);
}

// A kept statement reads the table as it is now, whichever connection
// changed it.
TEST(SqliteStatementCache, AKeptStatementFollowsTheSchema) {
  TempDir dir;
  Database db = open_with_table(dir / "a.db");
  auto columns = [&] {
    auto stmt = *db.prepare("SELECT * FROM t");
    return stmt.column_count();
  };
  EXPECT_EQ(columns(), 5);
  ASSERT_TRUE(db.exec("ALTER TABLE t ADD COLUMN y TEXT"));
  EXPECT_EQ(columns(), 6);
  auto other = *Database::open(dir / "a.db");
  ASSERT_TRUE(other.exec("ALTER TABLE t ADD COLUMN z TEXT"));
  ASSERT_TRUE(db.exec("INSERT INTO t (z) VALUES ('zed')"));
  auto stmt = *db.prepare("SELECT * FROM t");
  ASSERT_EQ(*stmt.step(), StepResult::Row);
  ASSERT_EQ(stmt.column_count(), 7);
  EXPECT_EQ(stmt.column_text(6), "zed");
}

// Closing finalizes the kept statements; one still in use is finalized when
// it goes, and then the file is closed too.
TEST(SqliteStatementCache, ClosingWithStatementsKeptAndInUseClosesTheFile) {
  TempDir dir;
  const auto file = dir / "a.db";
  std::optional<Statement> in_use;
  {
    Database db = open_with_table(file);
    EXPECT_EQ(count_rows(db), 0);
    in_use.emplace(*db.prepare("SELECT count(*) FROM t"));
    Database replaced = open_with_table(dir / "b.db");
    EXPECT_EQ(count_rows(replaced), 0);
    replaced = open_with_table(dir / "c.db");
    EXPECT_EQ(descriptors_on(dir / "b.db"), 0);
  }
  in_use.reset();
  EXPECT_EQ(descriptors_on(file), 0);
}

}  // namespace
}  // namespace corvandel::util
