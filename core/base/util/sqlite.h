// A thin RAII layer over SQLite: one connection, prepared statements and
// write transactions, every failure as a Result carrying SQLite's message
// and code. Several processes share most stores, so every connection waits
// through another's lock, and a damaged file is set aside and replaced.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/util/error.h"
#include "core/base/util/set_aside.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvandel::util {

// The typed cause of every SQLite failure: the extended result code
// (SQLITE_BUSY, SQLITE_READONLY, SQLITE_CONSTRAINT_UNIQUE, ...).
struct SqliteError {
  int code;
  // The primary result code (the low byte of the extended one).
  int primary() const { return code & 0xff; }
};

// Another connection held the lock past every wait (SQLITE_BUSY).
bool is_busy(const Error& error);
// SQLite found the file is not a database, or a damaged one.
bool is_damaged_database(const Error& error);
// A failure that can pass on its own: a lock, a full disk, an I/O or
// memory failure, a file that could not be opened or written for now. A
// damaged file, a constraint or a mistake in the SQL never passes.
bool is_passing(const Error& error);

// Pauses between the tries of something that fails for a while: doubling
// from `first` up to `longest`.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest) : first_(first), longest_(longest) {}
  // The pause before the next try.
  std::chrono::milliseconds next();
  void reset() { tries_ = 0; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds longest_;
  int tries_ = 0;
};

struct SqliteOpenOptions {
  // Read-only refuses every write; use it for other programs' databases.
  bool read_only = false;
  // Create the file when missing (ignored for read-only).
  bool create = true;
  // Refuse a symbolic link as the file's last path element.
  bool no_follow = false;
  // With read_only: a database in WAL mode is read without writing its
  // shared-memory index (a full disk refuses to grow it). Where no writer
  // keeps the index, SQLite reads the log itself. An empty index file is
  // made for it when missing: a new name costs no room.
  bool read_only_index = false;
  // How long a statement, or the start and commit of a write transaction,
  // keeps trying through a lock while no other connection commits, all
  // tries together; then it fails with SQLITE_BUSY and a sentence naming
  // the file. Others' commits start the count again: a queue of writers is
  // waited through, a lock kept without progress is not.
  std::chrono::milliseconds busy_timeout{5000};
};

// A connection's wait through locks (sqlite.cpp).
struct LockWait;
// The statements a connection keeps prepared between uses (sqlite.cpp).
struct StatementCache;

enum class StepResult { Row, Done };

// The storage class of a value in a row.
enum class ColumnType { Null, Integer, Real, Text, Blob };

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters by 1-based index, or by name with its prefix (":id", "?1").
  [[nodiscard]] Result<void> bind_null(int index);
  [[nodiscard]] Result<void> bind_int64(int index, std::int64_t value);
  [[nodiscard]] Result<void> bind_double(int index, double value);
  [[nodiscard]] Result<void> bind_text(int index, std::string_view value);
  [[nodiscard]] Result<void> bind_blob(int index, std::span<const std::uint8_t> value);
  [[nodiscard]] Result<void> bind_null(std::string_view name);
  [[nodiscard]] Result<void> bind_int64(std::string_view name, std::int64_t value);
  [[nodiscard]] Result<void> bind_double(std::string_view name, double value);
  [[nodiscard]] Result<void> bind_text(std::string_view name, std::string_view value);
  [[nodiscard]] Result<void> bind_blob(std::string_view name, std::span<const std::uint8_t> value);

  [[nodiscard]] Result<StepResult> step();
  // Steps until done; fails if the statement yields a row.
  [[nodiscard]] Result<void> run();
  // Ready to step again; bindings are kept.
  [[nodiscard]] Result<void> reset();
  void clear_bindings();

  // Columns of the current row, 0-based.
  int column_count() const;
  ColumnType column_type(int column) const;
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::vector<std::uint8_t> column_blob(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<LockWait> wait,
            std::shared_ptr<StatementCache> cache = nullptr)
      : db_(db), stmt_(stmt), wait_(std::move(wait)), cache_(std::move(cache)) {}
  Result<int> parameter_index(std::string_view name) const;
  Result<void> check_bind(int rc) const;
  // Back to the connection's cache, or finalized.
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<LockWait> wait_;
  // Where the statement goes back when done; none for one not kept.
  std::shared_ptr<StatementCache> cache_;
  // A row was given since the last reset: the statement is under way.
  bool under_way_ = false;
};

// Typed reads of one column of the current row. The storage class
// decides: a value of any other class fails with "Invalid column type
// <Null|Integer|Real|Text|Blob> at index: <column>".
[[nodiscard]] Result<std::string> text_column(const Statement& row, int column);
[[nodiscard]] Result<std::optional<std::string>> optional_text_column(const Statement& row, int column);
[[nodiscard]] Result<std::int64_t> integer_column(const Statement& row, int column);
[[nodiscard]] Result<std::optional<std::int64_t>> optional_integer_column(const Statement& row, int column);

class Database {
 public:
  [[nodiscard]] static Result<Database> open(const std::filesystem::path& path, SqliteOpenOptions options = {});
  // The file `name` of an open folder, which must stay open as long as the
  // connection. SQLite reaches the file and its journals by
  // /proc/self/fd/<folder>/<name>, taken as it is, so the kernel resolves
  // them through the descriptor whatever the folder's path leads to by
  // then; SQLite never follows a link at the file itself.
  [[nodiscard]] static Result<Database> open_in(int folder, std::string_view name, SqliteOpenOptions options = {});
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs one or more statements that take no parameters. One that creates,
  // alters or drops a table or index empties the statement cache.
  [[nodiscard]] Result<void> exec(std::string_view sql);
  // One statement; text after it is refused. A statement done with goes
  // back to the connection, reset and its parameters cleared, and serves
  // the next prepare of the same text (pragmas excepted, as some read the
  // database while they are prepared); SQLite prepares it again itself
  // after any connection changed the schema.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  [[nodiscard]] Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  // The wait set last. SQLite's own "PRAGMA busy_timeout" says 0: the wait
  // is this wrapper's busy handler, not SQLite's.
  std::chrono::milliseconds busy_timeout() const;
  // "PRAGMA name" or "PRAGMA name = value"; gives the first column of the
  // first row ("" when there is none). Name and value are written into the
  // SQL, so both must be plain words or numbers; anything else is refused.
  [[nodiscard]] Result<std::string> pragma(std::string_view name, std::string_view value = {});

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  sqlite3* handle() const { return db_; }

 private:
  friend class Transaction;
  Database(sqlite3* db, std::shared_ptr<LockWait> wait);
  static Result<Database> open_named(const std::string& name, const char* vfs, SqliteOpenOptions options);
  // Each statement of `sql` in turn, its rows ignored; whether one of them
  // changed the schema.
  static Result<bool> run(sqlite3* db, const std::shared_ptr<LockWait>& wait, std::string_view sql);
  Result<Statement> prepare_new(std::string_view sql);
  // Finalizes the kept statements, then closes the connection.
  void close();
  sqlite3* db_ = nullptr;
  std::shared_ptr<LockWait> wait_;
  std::shared_ptr<StatementCache> cache_;
};

// A process's turn to write one database file (sqlite.cpp).
struct WriterTurn;

// A write transaction begun with BEGIN IMMEDIATE (the write lock is taken at
// once, so a busy database waits or fails here and not halfway through).
// Its begin and its commit wait through other connections' locks, trying
// again after a pause where SQLite gives up at once. The threads of one
// process queue for their turn at a file first, so only one of them polls
// for SQLite's lock. Rolled back on destruction unless committed, so every
// early return undoes it.
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin(Database& db);
  // BEGIN DEFERRED: the write lock is taken by the first writing statement,
  // so a transaction that reads first lets other writers run meanwhile.
  [[nodiscard]] static Result<Transaction> begin_deferred(Database& db);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  [[nodiscard]] Result<void> commit();

 private:
  Transaction(sqlite3* db, std::shared_ptr<LockWait> wait, std::unique_ptr<WriterTurn> turn);
  sqlite3* db_;  // nullptr once committed
  std::shared_ptr<LockWait> wait_;
  std::unique_ptr<WriterTurn> turn_;  // none for a deferred transaction
};

// Whether the database has a table of that name.
[[nodiscard]] Result<bool> table_exists(Database& db, std::string_view name);

// A store's file that could not be opened, as one sentence naming the file
// and the cause ("<what> unavailable (<file>): <cause>"), for callers that
// show only an error's outermost message; its SQLite or I/O cause is kept.
Error store_unavailable(std::string_view what, const std::filesystem::path& file, const Error& error);

// Sets a damaged database aside with its journal, WAL and shared-memory
// files (set_aside, so not when another process did first) and tells where
// it went through notice.
[[nodiscard]] Result<void> set_aside_database(const std::filesystem::path& file, const Error& damage,
                                              const std::optional<FileIdentity>& seen);

// Whether the store's database at `file` is whole: no statement of this
// process found it damaged, and SQLite's quick check, on a connection of
// its own, says "ok" (once for the file as it stands: an unchanged file the
// check found whole is not read through again). A damaged one fails as
// is_damaged_database takes it; no file, an empty one, anything but a
// regular file, or a file that cannot be checked for now is left to the
// store's own open.
[[nodiscard]] Result<void> check_database(const std::filesystem::path& file);

// Runs `open` (which opens a store's database at `file` and makes its
// schema) on a whole file: a damaged one, as check_database or SQLite
// itself finds it, is set aside and `open` runs once more on a new file.
template <class Open>
auto open_setting_aside(const std::filesystem::path& file, Open&& open) -> std::invoke_result_t<Open&> {
  const std::optional<FileIdentity> seen = file_identity(file);
  if (auto whole = check_database(file); !whole) {
    TRY(set_aside_database(file, whole.error(), seen));
    return open();
  }
  auto first = open();
  if (first || !is_damaged_database(first.error())) return first;
  TRY(set_aside_database(file, first.error(), seen));
  return open();
}

}  // namespace corvandel::util
