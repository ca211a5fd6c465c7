/*
 * Runs one prepared SQLite query and hands out its columns under strict type rules. prepare
 * compiles the SQL into a Rows that owns the statement; next has to return true before the column
 * readers are used, and a further call replaces the row. The database handle is only borrowed, so
 * the Database must outlive its Rows.
 */
#include "core/adapters/agy/rows.h"

#include <sqlite3.h>

#include <charconv>
#include <utility>

#include "core/util/text.h"

namespace corvandel::adapters::agy {

namespace {

Error last_error(sqlite3* db) {
  return Error::with_cause(util::SqliteError{sqlite3_extended_errcode(db)}, sqlite3_errmsg(db));
}

// The pointer is fetched before the byte count, since sqlite3_column_text may convert the value
// and the count must describe the converted form. The view dies when the statement moves on, so
// callers copy it.
std::string_view raw_text(sqlite3_stmt* stmt, int column) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  if (bytes == nullptr) return {};
  return {bytes, static_cast<size_t>(sqlite3_column_bytes(stmt, column))};
}

// Fixed notation with the fewest digits that read back as the same value.
std::string plain_decimal(double value) {
  // The longest fixed form of a finite double, a tiny negative one, stays under 350 characters.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buffer, end);
}

}  // namespace

Result<Rows> Rows::prepare(util::Database& db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(last_error(db.handle()));
  }
  return Rows(db.handle(), stmt);
}

// The source is left with a null statement, which sqlite3_finalize ignores, so the statement is
// finalized once.
Rows::Rows(Rows&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Rows::~Rows() { sqlite3_finalize(stmt_); }

Result<bool> Rows::next() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(last_error(db_));
}

std::optional<std::string> Rows::text(int column) const {
  // Checked first because SQLite would otherwise convert a number to text on request.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  std::string_view value = raw_text(stmt_, column);
  if (!util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::int64_t> Rows::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

bool Rows::blob_or_null(int column, std::optional<std::string>& out) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_NULL: out.reset(); return true;
    case SQLITE_BLOB: {
      const void* bytes = sqlite3_column_blob(stmt_, column);
      int size = sqlite3_column_bytes(stmt_, column);
      // SQLite gives a null pointer for a zero-length blob; it becomes an empty string, distinct
      // from NULL.
      out = bytes == nullptr ? std::string() : std::string(static_cast<const char*>(bytes), static_cast<size_t>(size));
      return true;
    }
    default: return false;
  }
}

std::string Rows::value_or_number(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_TEXT: return util::lossy_utf8(raw_text(stmt_, column));
    case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(stmt_, column));
    case SQLITE_FLOAT: return plain_decimal(sqlite3_column_double(stmt_, column));
    default: return {};
  }
}

}  // namespace corvandel::adapters::agy
