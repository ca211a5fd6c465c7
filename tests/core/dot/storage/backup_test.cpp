/*
 * Tests the storage layer on real files in temporary folders: rotating database backups, atomic
 * writes and lock files. The backup tests add rows to a small table and back it up after each
 * insert, so the row count of a backup tells which state it holds. Other backups are plain text
 * placed by hand, which shows where a rotation moved them. After several operations the folder is
 * also searched for leftover snapshot and temporary files.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/util/process.h"
#include "core/dot/storage/storage.h"
#include "tests/core/dot/storage/fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::dot::storage {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using namespace fixtures;

std::int64_t rows_in(const fs::path& path) {
  // Read-only, so that counting cannot alter the backup being checked.
  auto db = util::Database::open(path, {.read_only = true}).value();
  auto count = db.prepare("SELECT count(*) FROM t").value();
  (void)count.step();
  return count.column_int64(0);
}

// Looks at the folder itself, not below it. The order of a directory listing is unspecified, so
// compare the result by size, or as a list of at most one name.
std::vector<std::string> names_containing(const fs::path& folder, std::string_view part) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (name.find(part) != std::string::npos) names.push_back(name);
  }
  return names;
}

// Each write adds one row, then refreshes the backups as every owner does.
void write_rows(const fs::path& path, int writes) {
  // The database is opened anew in each call and the table is kept if it exists, so rows add up
  // over calls. With zero writes this creates the database and its table but no backup.
  auto opened = open_database(path).value();
  ASSERT_TRUE(opened.db.exec("CREATE TABLE IF NOT EXISTS t (v TEXT)"));
  for (int i = 0; i < writes; ++i) {
    ASSERT_TRUE(opened.db.exec("INSERT INTO t (v) VALUES ('row')"));
    auto backed_up = backup_database(path, opened.db);
    ASSERT_TRUE(backed_up) << backed_up.error().full_message();
  }
}

TEST(StorageBackup, GenerationsRotateAndKeepTheSevenNewestStates) {
  TempDir dir;
  const fs::path path = dir / "dot.sqlite3";
  write_rows(path, 1);
  EXPECT_EQ(names_containing(dir.path(), ".bak."), std::vector<std::string>{"dot.sqlite3.bak.1"});
  EXPECT_EQ(rows_in(backup_path(path, 1)), 1);

  // With the earlier write this makes eight states, of 1 to 8 rows. Generation 1 then holds 9 - 1
  // = 8 rows and generation 7 holds 9 - 7 = 2, so the one-row state has been pushed out.
  write_rows(path, 7);
  EXPECT_EQ(names_containing(dir.path(), ".bak.").size(), kBackupGenerations);
  for (unsigned generation = 1; generation <= kBackupGenerations; ++generation) {
    // Eight states written; generation 1 is the newest.
    EXPECT_EQ(rows_in(backup_path(path, generation)), 9 - static_cast<int>(generation)) << generation;
    EXPECT_EQ(mode_of(backup_path(path, generation)), 0600u);
  }
  EXPECT_TRUE(names_containing(dir.path(), ".snapshot.").empty());
  EXPECT_TRUE(names_containing(dir.path(), ".tmp.").empty());
}

TEST(StorageBackup, GapsMoveUpWithTheRest) {
  TempDir dir;
  const fs::path path = dir / "dot.sqlite3";
  // Creates the database without a backup, so the two files written next are the only generations
  // when the rotation starts.
  write_rows(path, 0);
  write_file(backup_path(path, 1), "old first", 0600);
  write_file(backup_path(path, 3), "old third", 0600);
  write_rows(path, 1);
  EXPECT_EQ(rows_in(backup_path(path, 1)), 1);
  EXPECT_EQ(read_file(backup_path(path, 2)), "old first");
  // Generation 2 was a gap and moves up as one: 1 goes to 2, 3 goes to 4, and 3 is left empty.
  // Closing the gap instead would have put "old third" at 3.
  EXPECT_FALSE(fs::exists(backup_path(path, 3)));
  EXPECT_EQ(read_file(backup_path(path, 4)), "old third");
}

TEST(StorageBackup, FailedBackupLeavesNoSnapshot) {
  TempDir dir;
  const fs::path path = dir / "dot.sqlite3";
  auto opened = open_database(path).value();
  ASSERT_TRUE(opened.db.exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('row')"));
  // A folder where generation 7 belongs makes the rotation fail at once.
  write_file(backup_path(path, 1), "old first", 0600);
  write_file(backup_path(path, 6), "old sixth", 0600);
  // A file cannot be renamed over a folder, and the entry inside also keeps the folder from being
  // removed as an empty one.
  fs::create_directories(backup_path(path, 7) / "occupied");
  auto backed_up = backup_database(path, opened.db);
  ASSERT_FALSE(backed_up);
  EXPECT_TRUE(names_containing(dir.path(), ".snapshot.").empty());
  // Generations have to move from the highest down. The step from 6 to 7 fails before anything
  // else has moved, so both old files are still in place; starting at 1 would have shifted some of
  // them already.
  EXPECT_EQ(read_file(backup_path(path, 1)), "old first");
  EXPECT_EQ(read_file(backup_path(path, 6)), "old sixth");
}

TEST(StorageAtomicWrite, ReplacesPrivatelyAndRefusesASymlinkTarget) {
  TempDir dir;
  write_file(dir / "plain", "before", 0644);
  ASSERT_TRUE(atomic_write(dir / "plain", "after"));
  EXPECT_EQ(read_file(dir / "plain"), "after");
  // The file had mode 0644 before, so the replacement does not take over the old permissions.
  EXPECT_EQ(mode_of(dir / "plain"), 0600u);

  write_file(dir / "destination", "untouched", 0644);
  fs::create_symlink(dir / "destination", dir / "link");
  auto written = atomic_write(dir / "link", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().full_message(), (dir / "link").native() + " is a symlink");
  // Checks both ways this could go wrong: a rename would have replaced the link itself, and
  // writing through it would have changed the destination.
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(fs::read_symlink(dir / "link"), dir / "destination");
  EXPECT_EQ(read_file(dir / "destination"), "untouched");
  EXPECT_TRUE(names_containing(dir.path(), ".tmp.").empty());
}

TEST(StorageLocks, ChildrenInheritNoLockDescriptor) {
  TempDir dir;
  const fs::path path = dir / "dot.sqlite3";
  auto opened = open_database(path);
  ASSERT_TRUE(opened) << opened.error().full_message();
  auto held = lock(dir / "memory.md");
  ASSERT_TRUE(held) << held.error().full_message();

  util::Command list("/bin/sh");
  // The shell lists its open descriptors with the files they lead to, so a lock opened without
  // close-on-exec would appear by name.
  list.arg("-c").arg("ls -l /proc/self/fd").stdout_mode(util::Stdio::Piped);
  auto child = util::spawn(list);
  ASSERT_TRUE(child) << child.error().full_message();
  // Reads to the end before waiting; a child that fills the pipe would otherwise block while the
  // parent waits for it.
  const std::string output = util::read_all(child->stdout_pipe().get()).value();
  ASSERT_TRUE(child->wait());
  // Proves that the listing has content, since the two searches below would also succeed on empty
  // output.
  EXPECT_NE(output.find("/proc/"), std::string::npos) << output;
  EXPECT_EQ(output.find(".lock"), std::string::npos) << output;
  EXPECT_EQ(output.find("dot.sqlite3"), std::string::npos) << output;
}

TEST(StorageLocks, LockFileIsRefusedWhenItIsASymlink) {
  TempDir dir;
  write_file(dir / "elsewhere", "", 0644);
  // The lock for a path is a file beside it with .lock added, so the link has to be planted under
  // that name.
  fs::create_symlink(dir / "elsewhere", dir / "memory.md.lock");
  auto held = lock(dir / "memory.md");
  ASSERT_FALSE(held);
  // ELOOP is what open reports when told not to follow a link and the last part of the path is
  // one. The system code must survive in the error for callers to tell this case apart.
  EXPECT_EQ(held.error().io_error()->os_code, ELOOP);
}

}  // namespace
}  // namespace corvandel::dot::storage
