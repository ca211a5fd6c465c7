// Copying one older table into the shared store, value for value.
#include <algorithm>
#include <cstdint>
#include <span>

#include "core/work/workflow_storage/table_copy.h"
#include "core/work/workflow_storage/tables.h"
#include "core/work/workflow_storage/workflow_storage.h"

namespace corvandel::workflow_storage {
namespace {

// One value as stored, whatever its storage class.
struct StoredValue {
  // Tells which field below holds the value: Null uses none of them, and Text and Blob share
  // `bytes`.
  util::ColumnType type = util::ColumnType::Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;
};

// Goes by the class of the value itself and not by the column's declared type, because SQLite may
// hold the text 'abc' in an INTEGER column, and reading it as an integer would change it.
StoredValue read_value(const util::Statement& row, int column) {
  StoredValue value;
  value.type = row.column_type(column);
  switch (value.type) {
    case util::ColumnType::Null: break;
    case util::ColumnType::Integer: value.integer = row.column_int64(column); break;
    case util::ColumnType::Real: value.real = row.column_double(column); break;
    case util::ColumnType::Text: value.bytes = row.column_text(column); break;
    case util::ColumnType::Blob: {
      auto blob = row.column_blob(column);
      value.bytes.assign(blob.begin(), blob.end());
      break;
    }
  }
  return value;
}

Result<void> bind_value(util::Statement& stmt, int index, const StoredValue& value) {
  switch (value.type) {
    case util::ColumnType::Null: return stmt.bind_null(index);
    case util::ColumnType::Integer: return stmt.bind_int64(index, value.integer);
    case util::ColumnType::Real: return stmt.bind_double(index, value.real);
    case util::ColumnType::Text: return stmt.bind_text(index, value.bytes);
    case util::ColumnType::Blob: {
      const auto* data = reinterpret_cast<const std::uint8_t*>(value.bytes.data());
      return stmt.bind_blob(index, std::span<const std::uint8_t>(data, value.bytes.size()));
    }
  }
  return {};
}

Result<void> bind_row(util::Statement& stmt, const std::vector<StoredValue>& values) {
  // SQLite refuses to bind to a statement that has been stepped and not reset. Parameters count
  // from 1 and values from 0, so values[0] goes to ?1.
  TRY(stmt.reset());
  for (std::size_t i = 0; i < values.size(); ++i) TRY(bind_value(stmt, static_cast<int>(i) + 1, values[i]));
  return {};
}

// Column names are put into the SQL text without quotes, so a name with a space, a quote or any
// other sign is refused.
bool plain_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The shared table may have more columns than the older one, but not fewer: older (id, record)
// fits shared (id, record, status), and the reverse does not. An empty shared list means that the
// table is missing there.
bool copyable(const std::vector<std::string>& older, const std::vector<std::string>& shared) {
  if (shared.empty()) return false;
  return std::all_of(older.begin(), older.end(), [&](const std::string& name) {
    return plain_name(name) && std::find(shared.begin(), shared.end(), name) != shared.end();
  });
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

struct CopyStatements {
  std::string exists;
  std::string insert;
  std::string read;
};

// For columns a and b the first statement tests "a IS ?1 AND b IS ?2", the second inserts (a,b)
// with (?1,?2) and the third selects a,b. All three keep the order of `names`, so the values of
// one row read can be bound to either of the others.
CopyStatements copy_statements(std::string_view table, const std::vector<std::string>& names) {
  std::vector<std::string> placeholders, matches;
  for (std::size_t i = 0; i < names.size(); ++i) {
    placeholders.push_back("?" + std::to_string(i + 1));
    // IS, so that NULL matches NULL.
    matches.push_back(names[i] + " IS ?" + std::to_string(i + 1));
  }
  std::string name = tables::quoted(table);
  std::string column_list = joined(names, ",");
  return {"SELECT EXISTS(SELECT 1 FROM " + name + " WHERE " + joined(matches, " AND ") + ")",
          "INSERT INTO " + name + "(" + column_list + ") VALUES(" + joined(placeholders, ",") + ")",
          "SELECT " + column_list + " FROM " + name};
}

// Column names in declared order; none for a missing table.
Result<std::vector<std::string>> columns(util::Database& db, std::string_view table) {
  auto stmt = TRY(db.prepare("PRAGMA table_info(" + tables::quoted(table) + ")"));
  std::vector<std::string> names;
  while (TRY(stmt.step()) == util::StepResult::Row) names.push_back(stmt.column_text(1));
  return names;
}

}  // namespace

// A row that the shared table already holds with equal values in all older columns is skipped. A
// row with the same key but other values reaches the insert, breaks the key's constraint and ends
// the copy with an error; undoing the rows already inserted is left to the caller's transaction.
Result<void> copy_table(util::Database& older, util::Database& shared, std::string_view table) {
  auto older_names = TRY(columns(older, table));
  auto shared_names = TRY(columns(shared, table));
  if (!older_names.empty() && !copyable(older_names, shared_names)) return fail("Unsupported legacy schema");
  if (older_names.empty()) return {};

  // Only the older columns are written; shared columns it lacks take their
  // defaults.
  CopyStatements sql = copy_statements(table, older_names);
  auto exists = TRY(shared.prepare(sql.exists));
  auto insert = TRY(shared.prepare(sql.insert));
  auto read = TRY(older.prepare(sql.read));
  std::vector<StoredValue> values(older_names.size());
  while (TRY(read.step()) == util::StepResult::Row) {
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = read_value(read, static_cast<int>(i));
    TRY(bind_row(exists, values));
    TRY(exists.step());
    // The test also sees rows inserted earlier in this loop, so two equal rows of an older table
    // without a key become one.
    if (exists.column_int64(0) != 0) continue;
    TRY(bind_row(insert, values));
    TRY(insert.run());
  }
  return {};
}

}  // namespace corvandel::workflow_storage
