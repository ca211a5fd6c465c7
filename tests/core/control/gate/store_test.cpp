// The gate ledger: rows, pending discards and their conversions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/sqlite.h"
#include "core/control/gate/run.h"
#include "tests/support/folder_swapper.h"
#include "tests/support/test_support.h"

namespace corvandel::gate::run {
namespace {

using corvandel::testing::TempDir;

// Only the id, the duration and the exit code vary between tests. The rest is fixed so that a
// row's JSON can be spelled out in full, and the status stays Keep even for a failing or missing
// exit code.
GateRow row_with(std::string id, std::uint64_t duration, std::optional<std::int32_t> exit_code) {
  GateRow row;
  row.id = std::move(id);
  row.thread_id = "thread";
  row.project_root = "/project";
  row.command = "make check";
  row.commit = "abc";
  row.exit_code = exit_code;
  row.duration_ms = duration;
  row.status = GateStatus::Keep;
  row.description = "Gate passed (exit 0)";
  row.log_tail = "ok";
  return row;
}

PendingRecord pending_for(std::string id, std::string thread) {
  PendingRecord record;
  record.id = std::move(id);
  record.thread_id = std::move(thread);
  // The JSON is 15 characters long and the given length of 16 takes in the NUL after it. Without
  // the length the string would end before the NUL, and a snapshot cut short there in the store
  // would go unnoticed.
  record.snapshot = std::string("{\"command\":\"x\"}\0", 16);
  record.asked_head = "head";
  return record;
}

TEST(GateStore, ListingAFolderWithoutALedgerCreatesNothing) {
  TempDir dir;
  auto rows = list_rows(dir.path());
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_FALSE(fs::exists(dir / ".corvandel"));
}

// SQLite opens the ledger and its journal through the folder's descriptor:
// a ".corvandel" swapped for a link after it was looked at leads nowhere.
TEST(GateStore, TheLedgerStaysInsideWhileItsFolderIsSwappedForALink) {
  TempDir dir;
  const fs::path project = dir / "project";
  fs::create_directories(project / ".corvandel");
  fs::create_directories(dir / "outside");
  {
    corvandel::testing::FolderSwapper swapper(project / ".corvandel", dir / "outside");
    swapper.wait_for_first_swap();
    for (int i = 0; i < 100; ++i) {
      auto store = GateStore::open(project);
      // Opening or inserting may fail while the link is in place, so neither result is checked.
      // What counts is that nothing lands in the other folder.
      if (store) (void)store->insert(row_with("r" + std::to_string(i), 1, 0));
    }
  }
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST(GateStore, RowsKeepTheirFieldsAndClampTheirDurations) {
  TempDir dir;
  GateStore store = *GateStore::open(dir.path());
  // SQLite integers are signed 64-bit, so UINT64_MAX cannot be stored as it is. It is expected
  // back as INT64_MAX, 9223372036854775807.
  ASSERT_TRUE(store.insert(row_with("a", UINT64_MAX, std::nullopt)));
  ASSERT_TRUE(store.insert(row_with("b", 7, 3)));
  {
    util::Database db = *util::Database::open(dir / ".corvandel/gates.sqlite3");
    // This row goes in past the store to show how odd values are read: no exit code, 5 as the
    // passed flag, a duration of -4 and a status in capitals. The block closes this second
    // connection before the rows are listed.
    ASSERT_TRUE(db.exec("INSERT INTO gate_rows VALUES ('c','t','p','','',NULL,5,-4,'KEEP','d','l',9999999999999)"));
  }
  std::vector<GateRow> rows = *list_rows(dir.path());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].duration_ms, static_cast<std::uint64_t>(INT64_MAX));
  EXPECT_EQ(nlohmann::ordered_json(rows[0]).dump(),
            R"j({"id":"a","threadId":"thread","projectRoot":"/project","command":"make check","commit":"abc",)j"
            R"j("exitCode":null,"passed":false,"durationMs":9223372036854775807,"status":"keep",)j"
            R"j("description":"Gate passed (exit 0)","logTail":"ok"})j");
  EXPECT_EQ(rows[1].exit_code, 3);
  // A negative duration reads as zero instead of wrapping round to a huge unsigned number.
  EXPECT_EQ(rows[2].duration_ms, 0u);
  EXPECT_TRUE(rows[2].passed);
  // Status names match by exact case, so "KEEP" is unknown and reads as Crash, even though the
  // row's passed flag is true.
  EXPECT_EQ(rows[2].status, GateStatus::Crash);
}

TEST(GateStore, OnePendingDiscardPerThreadAndTheLatestWins) {
  TempDir dir;
  GateStore store = *GateStore::open(dir.path());
  ASSERT_TRUE(store.put_pending(pending_for("p1", "t1")));
  ASSERT_TRUE(store.put_pending(pending_for("p2", "t2")));
  // p3 shares thread t1 with p1 and so replaces it, while p2 on t2 stays.
  ASSERT_TRUE(store.put_pending(pending_for("p3", "t1")));
  // The first dereference takes the lookup's result, which succeeded. The optional inside it is
  // empty because no such row is left.
  EXPECT_FALSE(*store.pending("p1"));
  EXPECT_EQ((*store.latest_pending())->id, "p3");
  std::optional<PendingRecord> read = *store.pending("p2");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->snapshot, pending_for("p2", "t2").snapshot);
  EXPECT_EQ(read->asked_head, "head");
  EXPECT_FALSE(read->asked_fingerprint);
  ASSERT_TRUE(store.delete_pending("p3"));
  // Deleting an id that is not there counts as success.
  ASSERT_TRUE(store.delete_pending("absent"));
  EXPECT_EQ((*store.latest_pending())->id, "p2");
}

}  // namespace
}  // namespace corvandel::gate::run
