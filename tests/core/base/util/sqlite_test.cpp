#include "core/base/util/sqlite.h"

#include <sqlite3.h>

#include <stdexcept>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvandel::util
