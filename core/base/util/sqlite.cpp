#include "core/base/util/sqlite.h"

#include <cctype>
#include <string>
#include <utility>

#include <sqlite3.h>

namespace corvandel::util {
namespace {

Error sqlite_error(int code, std::string message) {
  return Error::with_cause(SqliteError{code}, std::move(message));
}

// The connection's last error: its message and extended code.
Error last_error(sqlite3* db) { return sqlite_error(sqlite3_extended_errcode(db), sqlite3_errmsg(db)); }

Result<void> exec_sql(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(sqlite_error(sqlite3_extended_errcode(db), std::move(text)));
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// A pragma name: a word, optionally prefixed by a schema ("main.journal_mode").
bool is_pragma_name(std::string_view name) {
  auto dot = name.find('.');
  if (dot != std::string_view::npos) return is_pragma_name(name.substr(0, dot)) && is_pragma_name(name.substr(dot + 1));
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) != 0) return false;
  for (char c : name) {
    if (!is_word_char(c)) return false;
  }
  return true;
}

// A pragma value: a word or a number, signed or not ("WAL", "-2000").
bool is_pragma_value(std::string_view value) {
  if (!value.empty() && (value[0] == '-' || value[0] == '+')) value.remove_prefix(1);
  if (value.empty()) return false;
  for (char c : value) {
    if (!is_word_char(c)) return false;
  }
  return true;
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return fail(last_error(db_));
  return {};
}

Result<int> Statement::parameter_index(std::string_view name) const {
  int index = sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
  if (index == 0) return fail(sqlite_error(SQLITE_RANGE, "no SQL parameter named " + std::string(name)));
  return index;
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A null pointer would bind NULL rather than an empty blob.
  static const std::uint8_t empty = 0;
  const void* data = value.empty() ? &empty : value.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(std::string_view name) { return bind_null(TRY(parameter_index(name))); }

Result<void> Statement::bind_int64(std::string_view name, std::int64_t value) {
  return bind_int64(TRY(parameter_index(name)), value);
}

Result<void> Statement::bind_double(std::string_view name, double value) {
  return bind_double(TRY(parameter_index(name)), value);
}

Result<void> Statement::bind_text(std::string_view name, std::string_view value) {
  return bind_text(TRY(parameter_index(name)), value);
}

Result<void> Statement::bind_blob(std::string_view name, std::span<const std::uint8_t> value) {
  return bind_blob(TRY(parameter_index(name)), value);
}

Result<StepResult> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return StepResult::Row;
  if (rc == SQLITE_DONE) return StepResult::Done;
  return fail(last_error(db_));
}

Result<void> Statement::run() {
  if (TRY(step()) == StepResult::Row) {
    return fail(sqlite_error(SQLITE_MISUSE, "statement returned rows where none were expected"));
  }
  return {};
}

Result<void> Statement::reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK) return fail(last_error(db_));
  return {};
}

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

bool Statement::column_is_null(int column) const { return column_type(column) == ColumnType::Null; }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  if (data == nullptr) return {};
  return std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(stmt_, column));
}

// ---- typed columns ----

namespace {

std::string_view storage_class_name(ColumnType type) {
  switch (type) {
    case ColumnType::Null: return "Null";
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
  }
  return "Null";
}

Error invalid_column_type(const Statement& row, int column) {
  return Error::msg("Invalid column type " + std::string(storage_class_name(row.column_type(column))) +
                    " at index: " + std::to_string(column));
}

}  // namespace

Result<std::string> text_column(const Statement& row, int column) {
  if (row.column_type(column) != ColumnType::Text) return fail(invalid_column_type(row, column));
  return row.column_text(column);
}

Result<std::optional<std::string>> optional_text_column(const Statement& row, int column) {
  if (row.column_type(column) == ColumnType::Null) return std::optional<std::string>();
  return std::optional<std::string>(TRY(text_column(row, column)));
}

Result<std::int64_t> integer_column(const Statement& row, int column) {
  if (row.column_type(column) != ColumnType::Integer) return fail(invalid_column_type(row, column));
  return row.column_int64(column);
}

Result<std::optional<std::int64_t>> optional_integer_column(const Statement& row, int column) {
  if (row.column_type(column) == ColumnType::Null) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(TRY(integer_column(row, column)));
}

// ---- Database ----

Result<Database> Database::open(const std::filesystem::path& path, SqliteOpenOptions options) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) return fail(sqlite_error(SQLITE_CANTOPEN, "path contains a NUL byte"));
  int flags = SQLITE_OPEN_EXRESCODE;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0);
  }
  if (options.no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Database db(raw);  // closes the handle on every path
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return fail(sqlite_error(rc, sqlite3_errstr(rc)));
    return fail(last_error(raw));
  }
  sqlite3_extended_result_codes(raw, 1);
  TRY(db.set_busy_timeout(options.busy_timeout));
  return db;
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// close_v2 defers the close until statements still alive are finalized.
Database::~Database() { sqlite3_close_v2(db_); }

Result<void> Database::exec(std::string_view sql) { return exec_sql(db_, std::string(sql)); }

Result<Statement> Database::prepare(std::string_view sql) {
  if (sql.empty()) return fail(sqlite_error(SQLITE_MISUSE, "empty SQL statement"));
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return fail(last_error(db_));
  Statement stmt(db_, raw);
  if (raw == nullptr) return fail(sqlite_error(SQLITE_MISUSE, "empty SQL statement"));

  // Whatever follows must be whitespace or comments, which prepare to nothing.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  sqlite3_stmt* extra = nullptr;
  rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &extra, nullptr);
  Statement extra_stmt(db_, extra);
  if (rc != SQLITE_OK || extra != nullptr) {
    return fail(sqlite_error(SQLITE_MISUSE, "more than one SQL statement given to prepare"));
  }
  return stmt;
}

Result<void> Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (sqlite3_busy_timeout(db_, static_cast<int>(timeout.count())) != SQLITE_OK) return fail(last_error(db_));
  return {};
}

Result<std::string> Database::pragma(std::string_view name, std::string_view value) {
  if (!is_pragma_name(name)) return fail(sqlite_error(SQLITE_MISUSE, "invalid pragma name: " + std::string(name)));
  std::string sql = "PRAGMA " + std::string(name);
  if (!value.empty()) {
    if (!is_pragma_value(value)) {
      return fail(sqlite_error(SQLITE_MISUSE, "invalid pragma value: " + std::string(value)));
    }
    sql += " = " + std::string(value);
  }
  Statement stmt = TRY(prepare(sql));
  if (TRY(stmt.step()) == StepResult::Done || stmt.column_count() == 0) return std::string();
  std::string first = stmt.column_text(0);
  // Some pragmas (e.g. wal_checkpoint) report one row; finish them.
  while (TRY(stmt.step()) == StepResult::Row) {
  }
  return first;
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Database& db) {
  TRY(exec_sql(db.handle(), "BEGIN IMMEDIATE"));
  return Transaction(db.handle());
}

Result<Transaction> Transaction::begin_deferred(Database& db) {
  TRY(exec_sql(db.handle(), "BEGIN DEFERRED"));
  return Transaction(db.handle());
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  // SQLite may have rolled back already (some errors do); then there is
  // nothing left to undo.
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
    (void)exec_sql(db_, "ROLLBACK");
  }
}

Result<void> Transaction::commit() {
  // A failed COMMIT (say, SQLITE_BUSY) leaves the transaction open; the
  // destructor then rolls it back.
  if (db_ == nullptr) return fail(sqlite_error(SQLITE_MISUSE, "transaction already committed"));
  TRY(exec_sql(db_, "COMMIT"));
  db_ = nullptr;
  return {};
}

}  // namespace corvandel::util
