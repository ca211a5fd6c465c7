// Typed column reads, parameter binding and small text rules shared by the
// store's operations and by the subsystems that keep their tables in the
// store (automations), so that a project folder is written one way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"

namespace corvandel::workflows::rows {

// A text column; any other storage class is a typed error.
[[nodiscard]] Result<std::string> text(const util::Statement& row, int column);
[[nodiscard]] Result<std::optional<std::string>> optional_text(const util::Statement& row, int column);
[[nodiscard]] Result<std::int64_t> integer(const util::Statement& row, int column);
[[nodiscard]] Result<std::optional<std::int64_t>> optional_integer(const util::Statement& row, int column);
// A value of the column that does not convert to the record's field.
Error conversion_failure(int column, std::string_view type, Error cause);

// The project folder as the store compares it: its path as text, invalid
// UTF-8 replaced.
std::string workspace_text(const std::filesystem::path& project);

// The first `limit` characters (Unicode scalars, not bytes).
std::string first_chars(std::string_view text, std::size_t limit);

// ---- binding ----

inline Result<void> bind_one(util::Statement& stmt, int index, std::string_view value) {
  return stmt.bind_text(index, value);
}
inline Result<void> bind_one(util::Statement& stmt, int index, const std::string& value) {
  return stmt.bind_text(index, value);
}
inline Result<void> bind_one(util::Statement& stmt, int index, const char* value) {
  return stmt.bind_text(index, value);
}
inline Result<void> bind_one(util::Statement& stmt, int index, std::int64_t value) {
  return stmt.bind_int64(index, value);
}
template <class T>
Result<void> bind_one(util::Statement& stmt, int index, const std::optional<T>& value) {
  if (!value) return stmt.bind_null(index);
  return bind_one(stmt, index, *value);
}

// A prepared statement with its parameters bound as ?1, ?2, ...
template <class... Args>
[[nodiscard]] Result<util::Statement> prepare(util::Database& db, std::string_view sql, const Args&... args) {
  auto stmt = TRY(db.prepare(sql));
  int index = 0;
  Result<void> bound;
  ((bound ? (bound = bind_one(stmt, ++index, args), 0) : 0), ...);
  if (!bound) return fail(std::move(bound).error());
  return stmt;
}

// Runs a statement that yields no rows.
template <class... Args>
[[nodiscard]] Result<void> execute(util::Database& db, std::string_view sql, const Args&... args) {
  auto stmt = TRY(prepare(db, sql, args...));
  return stmt.run();
}

}  // namespace corvandel::workflows::rows
