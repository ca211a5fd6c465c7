/*
 * Drives open_database over damaged, missing, empty and oversized databases and checks which
 * backup generation takes their place. Each test lays out a folder by hand with the database at
 * dot.sqlite3 and numbered backups beside it, opens it once, and reads the value in table t, which
 * names the file it came from. Listings taken before and after the open show what a repair may
 * change and that a failed one changes nothing but lock files. The last test has a second holder,
 * which blocks the repair until it closes.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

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

// Every entry of a folder: links as their destination, folders as such,
// small files as their bytes, large ones as their size. Lock files are left
// out: opening creates them.
std::map<std::string, std::string> listing(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (name.ends_with(".lock")) continue;
    // Links are tested first because is_directory follows them, and a link to a folder would
    // otherwise be listed as a folder.
    if (entry.is_symlink()) {
      entries[name] = "link to " + fs::read_symlink(entry.path()).native();
    } else if (entry.is_directory()) {
      entries[name] = "folder";
    } else if (size_of(entry.path()) > 65536) {
      entries[name] = "size " + std::to_string(size_of(entry.path()));
    } else {
      entries[name] = read_file(entry.path());
    }
  }
  return entries;
}

// Generations 1 to 4 are each unusable in their own way; 5 and 6 are good.
void place_backups_behind_bad_ones(const fs::path& path) {
  // The target is a good database, so generation 1 can be turned down just for being a link.
  make_database(path.parent_path() / "good-elsewhere.db", "through a link");
  fs::create_symlink(path.parent_path() / "good-elsewhere.db", backup_path(path, 1));
  fs::create_directory(backup_path(path, 2));
  make_database(backup_path(path, 3), "too big");
  // One byte past the cap on an otherwise valid database, so size alone rules it out.
  extend_to(backup_path(path, 3), kSizeCap + 1);
  write_file(backup_path(path, 4), garbage(8192), 0600);
  make_database(backup_path(path, 5), "fifth");
  make_database(backup_path(path, 6), "sixth");
}

TEST(StorageRepair, RandomBytesAreReplacedByTheNewestGoodGeneration) {
  TempDir dir;
  const fs::path path = dir / "dot.sqlite3";
  write_file(path, garbage(8192), 0600);
  place_backups_behind_bad_ones(path);
  auto before = listing(dir.path());

  auto opened = open_database(path);
  ASSERT_TRUE(opened) << opened.error().full_message();
  EXPECT_EQ(value_in(opened->db), "fifth");
  EXPECT_EQ(mode_of(path), 0600u);
  // Backups are read, never moved.
  auto after = listing(dir.path());
  // Just the generations are compared, since the repair does change the database and leaves the
  // damaged file beside it.
  for (unsigned generation = 1; generation <= 6; ++generation) {
    const std::string name = backup_path(path, generation).filename();
    EXPECT_EQ(after[name], before[name]) << name;
  }
  // The repaired database is shared again, not held exclusively.
  EXPECT_TRUE(database_lock(path, false, true));
}

// What the damaged file held is kept beside it, never written over.
TEST(StorageRepair, TheDamagedDatabaseIsKeptBesideIt) {
  TempDir dir;
  const fs::path path = dir / "dot.sqlite3";
  const std::string damaged = garbage(8192);
  write_file(path, damaged, 0600);
  make_database(backup_path(path, 1), "restored");

  auto opened = open_database(path);
  ASSERT_TRUE(opened) << opened.error().full_message();
  EXPECT_EQ(value_in(opened->db), "restored");
  std::vector<std::string> kept;
  for (const auto& [name, content] : listing(dir.path())) {
    // At 8192 bytes the file is below the listing's size limit, so the comparison is of its full
    // content and not of its length.
    if (name.starts_with("dot.sqlite3.corrupt-") && content == damaged) kept.push_back(name);
  }
  EXPECT_EQ(kept.size(), 1u);
}

TEST(StorageRepair, NoUsableGenerationFailsAndChangesNothing) {
  TempDir dir;
  const fs::path path = dir / "dot.sqlite3";
  write_file(path, garbage(8192), 0600);
  place_backups_behind_bad_ones(path);
  // With 5 and 6 gone, the four unusable generations remain, and a seventh is added that fails in
  // another way.
  fs::remove(backup_path(path, 5));
  fs::remove(backup_path(path, 6));
  // Opens with the 15 characters that begin SQLite's file header but has random bytes after them,
  // so a check of that text alone would wrongly accept it.
  write_file(backup_path(path, 7), "SQLite format 3" + garbage(4000), 0600);
  auto before = listing(dir.path());

  auto opened = open_database(path);
  ASSERT_FALSE(opened);
  const auto chain = opened.error().chain();
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[0], "database is corrupt and no valid backup was found");
  // Equal maps also mean that no kept copy, temporary file or log was added; lock files are the
  // one exception, as listing skips them.
  EXPECT_EQ(listing(dir.path()), before);
  // Whatever failed let go of its locks.
  EXPECT_TRUE(database_lock(path, true, true));
  EXPECT_TRUE(database_lock(sibling(path, ".open"), true, true));
}

TEST(StorageRepair, BackupOfExactlyTheSizeCapIsAccepted) {
  struct Case {
    std::uint64_t size;
    std::string restored;
  };
  // The limit is inclusive: at kSizeCap the first generation is restored, and at one byte more it
  // is passed over for the second.
  for (const Case& c : {Case{kSizeCap, "first"}, Case{kSizeCap + 1, "second"}}) {
    TempDir dir;
    const fs::path path = dir / "dot.sqlite3";
    write_file(path, garbage(4096), 0600);
    make_database(backup_path(path, 1), "first");
    extend_to(backup_path(path, 1), c.size);
    make_database(backup_path(path, 2), "second");
    auto opened = open_database(path);
    ASSERT_TRUE(opened) << opened.error().full_message();
    EXPECT_EQ(value_in(opened->db), c.restored) << c.size;
  }
}

TEST(StorageRepair, MissingOrEmptyDatabaseBesideABackupIsRestored) {
  // SQLite takes a zero-length file for a valid empty database, so without a special case both
  // rounds would open cleanly with no table t and the backup would go unused.
  for (bool empty_file : {false, true}) {
    TempDir dir;
    const fs::path path = dir / "dot.sqlite3";
    if (empty_file) write_file(path, "", 0600);
    make_database(backup_path(path, 1), "restored");
    auto opened = open_database(path);
    ASSERT_TRUE(opened) << opened.error().full_message();
    EXPECT_EQ(value_in(opened->db), "restored") << empty_file;
  }
}

TEST(StorageRepair, StaleLogOfTheLostDatabaseIsNotReplayedOverTheRestore) {
  TempDir dir;
  const fs::path path = dir / "dot.sqlite3";
  // A log whose frames rewrite table t's page, copied while its writer
  // still has it open (closing would fold it into its database).
  make_database(dir / "other.db", "from the old log");
  auto writer = util::Database::open(dir / "other.db").value();
  // With automatic checkpoints off, the update stays in the log and is not copied into other.db,
  // so the copied log still holds the frame.
  ASSERT_TRUE(writer.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; UPDATE t SET v='stale frame'"));
  // Placed under the names SQLite derives from the database's path, where the next connection to
  // that path would look for a log.
  write_file(sibling(path, "-wal"), read_file(dir / "other.db-wal"), 0600);
  write_file(sibling(path, "-shm"), read_file(dir / "other.db-shm"), 0600);
  write_file(path, "", 0600);
  make_database(backup_path(path, 1), "restored");

  auto opened = open_database(path);
  ASSERT_TRUE(opened) << opened.error().full_message();
  // A replayed log would put "stale frame" here in place of the restored value.
  EXPECT_EQ(value_in(opened->db), "restored");
}

TEST(StorageRepair, DamagedDatabaseStillOpenElsewhereIsLeftAlone) {
  TempDir dir;
  const fs::path path = dir / "dot.sqlite3";
  make_database(backup_path(path, 1), "restored");
  // No database exists yet, so this open restores generation 1, and the holder then keeps the file
  // in use.
  auto holder = open_database(path);
  ASSERT_TRUE(holder) << holder.error().full_message();
  write_file(path, garbage(8192), 0600);
  const std::string damaged = read_file(path);

  // A second open in this process is a second holder, as another process is.
  auto second = open_database(path);
  ASSERT_FALSE(second);
  const auto chain = second.error().chain();
  EXPECT_EQ(chain[0], "database is corrupt and still in use");
  ASSERT_NE(second.error().io_error(), nullptr);
  // The repair asks for its lock without waiting, so a holder leads to an immediate error and not
  // to a hang.
  EXPECT_EQ(second.error().io_error()->os_code, EWOULDBLOCK);
  EXPECT_EQ(read_file(path), damaged);

  // Assigning an error closes the holder's database and lets go of its hold, after which the same
  // damage can be repaired.
  holder = fail("closed");
  auto repaired = open_database(path);
  ASSERT_TRUE(repaired) << repaired.error().full_message();
  EXPECT_EQ(value_in(repaired->db), "restored");
}

}  // namespace
}  // namespace corvandel::dot::storage
