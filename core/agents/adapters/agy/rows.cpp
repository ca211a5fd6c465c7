/*
 * Reads SQLite result rows without letting SQLite convert between types: a getter looks at the
 * column's storage class first and fetches the value in that class. `next` has to report a row
 * before a getter is used. Database errors come back through the `Result` of `prepare` and `next`,
 * while a value of an unexpected class is an ordinary answer of the getter.
 */
#include "core/agents/adapters/agy/rows.h"

#include <charconv>
#include <utility>
#include <vector>

#include "core/base/util/text.h"

namespace corvandel::adapters::agy {

namespace {

using util::ColumnType;

// Fixed notation with the fewest digits that read back as the same value.
std::string plain_decimal(double value) {
  // Fixed notation gets long: the largest double has 309 digits, and the smallest need more than
  // 320 places after the point. Both fit with a sign.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buffer, end);
}

}  // namespace

Result<Rows> Rows::prepare(util::Database& db, std::string_view sql) { return Rows(TRY(db.prepare(sql))); }

Result<bool> Rows::next() { return TRY(statement_.step()) == util::StepResult::Row; }

std::optional<std::string> Rows::text(int column) const {
  if (statement_.column_type(column) != ColumnType::Text) return std::nullopt;
  std::string value = statement_.column_text(column);
  if (!util::is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> Rows::integer(int column) const {
  if (statement_.column_type(column) != ColumnType::Integer) return std::nullopt;
  return statement_.column_int64(column);
}

bool Rows::blob_or_null(int column, std::optional<std::string>& out) const {
  switch (statement_.column_type(column)) {
    case ColumnType::Null: out.reset(); return true;
    case ColumnType::Blob: {
      std::vector<std::uint8_t> bytes = statement_.column_blob(column);
      out = std::string(bytes.begin(), bytes.end());
      return true;
    }
    // `out` keeps its old value here, so callers must check the result before using it.
    default: return false;
  }
}

std::string Rows::value_or_number(int column) const {
  switch (statement_.column_type(column)) {
    case ColumnType::Text: return util::lossy_utf8(statement_.column_text(column));
    case ColumnType::Integer: return std::to_string(statement_.column_int64(column));
    case ColumnType::Real: return plain_decimal(statement_.column_double(column));
    default: return {};
  }
}

}  // namespace corvandel::adapters::agy
