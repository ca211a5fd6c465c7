#include <gtest/gtest.h>

#include "core/base/util/sqlite.h"
#include "tests/support/test_support.h"

namespace corvandel::util {
namespace {

// The storage class decides, not the column's declared type: a TEXT
// column may hold an integer and an INTEGER column text.
TEST(SqliteColumnType, ReportsTheValuesStorageClass) {
  corvandel::testing::TempDir dir;
  auto db = Database::open(dir / "types.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (a TEXT, b INTEGER);"
                       "INSERT INTO t VALUES (NULL, NULL), (7, 'soon'), (1.5, 1.5), ('x', '12'), (X'00', X'01');"));
  auto stmt = db->prepare("SELECT a, b FROM t ORDER BY rowid");
  ASSERT_TRUE(stmt);
  const std::pair<ColumnType, ColumnType> expected[] = {
      {ColumnType::Null, ColumnType::Null},  {ColumnType::Text, ColumnType::Text},
      {ColumnType::Text, ColumnType::Real},  {ColumnType::Text, ColumnType::Integer},
      {ColumnType::Blob, ColumnType::Blob},
  };
  for (const auto& [a, b] : expected) {
    ASSERT_EQ(stmt->step().value(), StepResult::Row);
    EXPECT_EQ(stmt->column_type(0), a);
    EXPECT_EQ(stmt->column_type(1), b);
  }
}

}  // namespace
}  // namespace corvandel::util
