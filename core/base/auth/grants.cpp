/*
 * Reads one grant table into Grant rows, for one tenant or for all. The table enum is mapped to
 * fixed SQL names, one statement serves both filters, and each row's column types are checked
 * before its values are taken.
 */
#include "core/base/auth/grants.h"

#include <string_view>

#include "core/base/auth/store.h"

namespace corvandel::auth {

namespace {

struct TableNames {
  std::string_view table;
  std::string_view subject;
};

TableNames names_of(GrantTable table) {
  switch (table) {
    case GrantTable::Repos:
      return {"repo_grants", "repo"};
    case GrantTable::Providers:
      return {"provider_grants", "provider"};
  }
  return {"provider_grants", "provider"};
}

// Nothing is coerced: a value of another storage class makes the row
// unreadable.
Result<Grant> read_grant(const util::Statement& row, std::string_view subject) {
  const std::string_view names[] = {"tenant_id", subject, "granted_at_ms", "granted_by"};
  // The indexes follow the SELECT list in grants: column 2 is the integer time, the others are
  // text. NULL is a type of its own in SQLite, so it fails here too.
  for (int column = 0; column < 4; ++column) {
    const auto wanted = column == 2 ? util::ColumnType::Integer : util::ColumnType::Text;
    if (row.column_type(column) != wanted) {
      return fail("unreadable grant row: " + std::string(names[column]) + " has the wrong type");
    }
  }
  return Grant{row.column_text(0), row.column_text(1), row.column_int64(2), row.column_text(3)};
}

}  // namespace

Result<std::vector<Grant>> AuthStore::grants(GrantTable table, const std::optional<std::string>& tenant) {
  const TableNames names = names_of(table);
  const std::string subject(names.subject);
  // SQL parameters cannot stand for table or column names, so these are joined into the text from
  // the constants in names_of. ?1 appears twice but is bound once; NULL makes the first test true
  // for every row.
  auto stmt = TRY(db_.prepare("SELECT tenant_id, " + subject + ", granted_at_ms, granted_by FROM " +
                              std::string(names.table) +
                              "\n             WHERE ?1 IS NULL OR tenant_id=?1 ORDER BY tenant_id, " + subject));
  if (tenant) {
    TRY(stmt.bind_text(1, *tenant));
  } else {
    TRY(stmt.bind_null(1));
  }
  std::vector<Grant> rows;
  while (TRY(stmt.step()) == util::StepResult::Row) rows.push_back(TRY(read_grant(stmt, names.subject)));
  return rows;
}

}  // namespace corvandel::auth
