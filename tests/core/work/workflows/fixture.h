// Shared helpers of the workflow store tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/util/sqlite.h"
#include "core/work/workflows/workflows.h"
#include "tests/support/test_support.h"

namespace corvandel::workflows::test {

namespace fs = std::filesystem;

// A small valid task definition.
inline TaskConfig sample_config(std::string name = "Review") {
  TaskConfig config;
  config.name = std::move(name);
  // Tests that bind sessions to runs of this task use Codex sessions; changing the agent here
  // would make those bindings fail the provider check.
  config.agent = model::AgentName::Codex;
  config.instructions = "Review the change";
  config.files = {"src/main.cpp"};
  return config;
}

inline WorkflowStore open_store(const fs::path& directory) {
  auto store = WorkflowStore::open(directory);
  if (!store) ADD_FAILURE() << store.error().full_message();
  return std::move(*store);
}

// A second, plain connection to a store's file, for looking underneath.
inline util::Database raw_connection(const fs::path& directory) {
  auto db = util::Database::open(directory / kDatabaseName);
  if (!db) ADD_FAILURE() << db.error().full_message();
  return std::move(*db);
}

// The table name is spliced into the SQL because SQLite cannot bind identifiers, so pass a plain
// table name. A failure returns -1, which no real count can equal, so a test expecting 0 cannot
// pass by accident.
inline std::int64_t count(util::Database& db, const std::string& table) {
  auto stmt = db.prepare("SELECT COUNT(*) FROM " + table);
  if (!stmt || !stmt->step()) {
    ADD_FAILURE() << "cannot count " << table;
    return -1;
  }
  return stmt->column_int64(0);
}

// Lets a test count on a temporary connection. Inside, db is a named lvalue, so the call picks the
// overload above and does not recurse.
inline std::int64_t count(util::Database&& db, const std::string& table) { return count(db, table); }

// Every row of every table, as text, for "nothing changed" checks.
inline std::string dump(util::Database& db) {
  // Tables are ordered by name and rows by rowid, so two dumps of unchanged data compare equal as
  // strings.
  std::string out;
  auto tables = db.prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  // The names are gathered first, so the schema query has run to its end before the tables are
  // read.
  std::vector<std::string> names;
  while (tables && tables->step().value_or(util::StepResult::Done) == util::StepResult::Row) {
    names.push_back(tables->column_text(0));
  }
  for (const auto& name : names) {
    out += "[" + name + "]\n";
    auto rows = db.prepare("SELECT * FROM \"" + name + "\" ORDER BY rowid");
    while (rows && rows->step().value_or(util::StepResult::Done) == util::StepResult::Row) {
      for (int i = 0; i < rows->column_count(); ++i) {
        // NULL is spelled out so that it differs from an empty text, which leaves nothing before
        // the separator.
        out += rows->column_is_null(i) ? std::string("NULL") : rows->column_text(i);
        out += '|';
      }
      out += '\n';
    }
  }
  return out;
}

}  // namespace corvandel::workflows::test
