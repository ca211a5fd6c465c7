// A thin RAII layer over SQLite: one connection, prepared statements and
// write transactions, every failure as a Result carrying SQLite's message
// and code.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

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

struct SqliteOpenOptions {
  // Read-only refuses every write; use it for other programs' databases.
  bool read_only = false;
  // Create the file when missing (ignored for read-only).
  bool create = true;
  // Refuse a symbolic link as the file's last path element.
  bool no_follow = false;
  std::chrono::milliseconds busy_timeout{5000};
};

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
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<int> parameter_index(std::string_view name) const;
  Result<void> check_bind(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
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
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs one or more statements that take no parameters.
  [[nodiscard]] Result<void> exec(std::string_view sql);
  // One statement; text after it is refused.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  [[nodiscard]] Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  // "PRAGMA name" or "PRAGMA name = value"; gives the first column of the
  // first row ("" when there is none). Name and value are written into the
  // SQL, so both must be plain words or numbers; anything else is refused.
  [[nodiscard]] Result<std::string> pragma(std::string_view name, std::string_view value = {});

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A write transaction begun with BEGIN IMMEDIATE (the write lock is taken at
// once, so a busy database fails here and not halfway through). Rolled back
// on destruction unless committed, so every early return undoes it.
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
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;  // nullptr once committed
};

}  // namespace corvandel::util
