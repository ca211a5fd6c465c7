// Statements with their parameters bound as ?1, ?2, ... in one call, so a
// store writes `execute(db, "UPDATE t SET a=?1 WHERE id=?2", a, id)` and an
// absent optional value goes in as NULL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"

namespace corvandel::util {

inline Result<void> bind_one(Statement& stmt, int index, std::string_view value) {
  return stmt.bind_text(index, value);
}
inline Result<void> bind_one(Statement& stmt, int index, const std::string& value) {
  return stmt.bind_text(index, value);
}
inline Result<void> bind_one(Statement& stmt, int index, const char* value) { return stmt.bind_text(index, value); }
inline Result<void> bind_one(Statement& stmt, int index, std::int64_t value) { return stmt.bind_int64(index, value); }
template <class T>
Result<void> bind_one(Statement& stmt, int index, const std::optional<T>& value) {
  if (!value) return stmt.bind_null(index);
  return bind_one(stmt, index, *value);
}

// A prepared statement with its parameters bound as ?1, ?2, ...
template <class... Args>
[[nodiscard]] Result<Statement> prepare(Database& db, std::string_view sql, const Args&... args) {
  auto stmt = TRY(db.prepare(sql));
  int index = 0;
  Result<void> bound;
  ((bound ? (bound = bind_one(stmt, ++index, args), 0) : 0), ...);
  if (!bound) return fail(std::move(bound).error());
  return stmt;
}

// Runs a statement that yields no rows.
template <class... Args>
[[nodiscard]] Result<void> execute(Database& db, std::string_view sql, const Args&... args) {
  auto stmt = TRY(prepare(db, sql, args...));
  return stmt.run();
}

}  // namespace corvandel::util
