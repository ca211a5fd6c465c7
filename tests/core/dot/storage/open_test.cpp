#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "core/dot/storage/storage.h"
#include "tests/core/dot/storage/fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::dot::storage {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using namespace fixtures;

std::string pragma(util::Database& db, std::string_view name) { return db.pragma(name).value(); }

// An error that carries no IoError gives nullopt, which equals no errno value, so the comparison
// fails with a message and no null pointer is read.
std::optional<int> os_code(const Error& error) {
  const IoError* io = error.io_error();
  return io == nullptr ? std::nullopt : io->os_code;
}

TEST(StorageHome, FollowsCorvandelHomeWithTildeExpanded) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv unset("CORVANDEL_HOME", std::nullopt);
    EXPECT_EQ(dot::home(), fs::path("/home/someone/.corvandel"));
  }
  // The tilde is replaced from HOME as set above, so ~/elsewhere becomes /home/someone/elsewhere.
  ScopedEnv set("CORVANDEL_HOME", "~/elsewhere");
  EXPECT_EQ(dot::home(), fs::path("/home/someone/elsewhere"));
}

TEST(StorageDatabasePath, CreatesTheParentAndResolvesItButNotTheFile) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  fs::create_symlink(dir / "elsewhere.db", dir / "real" / "linked.db");
  // The folder alias resolves to real, but linked.db is itself a link and keeps its name.
  // Resolving it here would hide the link from open_database, which has to refuse it.
  EXPECT_EQ(*database_path(dir / "alias" / "linked.db"), dir / "real" / "linked.db");
  EXPECT_EQ(*database_path(dir / "new" / "deeper" / "dot.sqlite3"), dir / "new" / "deeper" / "dot.sqlite3");
  EXPECT_TRUE(fs::is_directory(dir / "new" / "deeper"));

  auto no_name = database_path(dir / "made" / "..");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().message(), "database path has no filename");
  EXPECT_EQ(backup_path(dir / "dot.sqlite3", 7), dir / "dot.sqlite3.bak.7");
}

TEST(StorageOpen, NewDatabaseIsPrivateTunedAndGetsItsModeBack) {
  TempDir dir;
  const fs::path path = dir / "home" / "dot.sqlite3";
  {
    auto opened = open_database(path);
    ASSERT_TRUE(opened) << opened.error().full_message();
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(sibling(path, ".lock")), 0600u);
    EXPECT_EQ(mode_of(sibling(path, ".open.lock")), 0600u);
    util::Database& db = opened->db;
    EXPECT_EQ(pragma(db, "journal_mode"), "wal");
    EXPECT_EQ(pragma(db, "synchronous"), "2");
    EXPECT_EQ(pragma(db, "wal_autocheckpoint"), "256");
    EXPECT_EQ(db.busy_timeout(), std::chrono::seconds(10));
    // SQLite limits pages while the cap is in bytes, so the limit has to be derived from the page
    // size; the product must come out at exactly kSizeCap.
    EXPECT_EQ(std::stoll(pragma(db, "max_page_count")) * std::stoll(pragma(db, "page_size")), kSizeCap);
    ASSERT_TRUE(db.exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept')"));
  }
  // Loosened while no connection is open, to show that an existing file is tightened again and not
  // just a new one.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto again = open_database(path);
  ASSERT_TRUE(again) << again.error().full_message();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(value_in(again->db), "kept");
}

TEST(StorageOpen, RefusesWhatIsNotARegularFileAndLeavesItAlone) {
  TempDir dir;
  make_database(dir / "target.db", "target");
  // Taken before the open, so that a write going through the link would show up in the later
  // comparison.
  const std::string target_bytes = read_file(dir / "target.db");

  fs::create_symlink(dir / "target.db", dir / "link.db");
  auto linked = open_database(dir / "link.db");
  ASSERT_FALSE(linked);
  EXPECT_EQ(os_code(linked.error()), ELOOP) << linked.error().full_message();
  EXPECT_TRUE(fs::is_symlink(dir / "link.db"));
  EXPECT_EQ(read_file(dir / "target.db"), target_bytes);
  // Following the link would have tightened the target to 0600.
  EXPECT_EQ(mode_of(dir / "target.db"), 0644u);

  fs::create_directory(dir / "folder.db");
  auto folder = open_database(dir / "folder.db");
  ASSERT_FALSE(folder);
  EXPECT_EQ(os_code(folder.error()), EISDIR) << folder.error().full_message();

  // A blocking open of a FIFO waits for the other end, and nobody opens it here, so such an open
  // would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.db").c_str(), 0644), 0);
  auto fifo = open_database(dir / "fifo.db");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().full_message(), "database is not a regular file");
  EXPECT_EQ(mode_of(dir / "fifo.db"), 0644u);
}

TEST(StorageOpen, SizeCapIsInclusiveAndExceedingItIsNotDamage) {
  TempDir dir;
  const fs::path path = dir / "dot.sqlite3";
  // Counted in 64 KiB pages, the largest SQLite has, to keep the number of inserts low; a cap of 1
  // GiB, for instance, would be 16384 pages.
  const std::int64_t cap_pages = static_cast<std::int64_t>(kSizeCap / 65536);
  make_database(path, "big", 65536);
  grow_to_pages(path, cap_pages);
  // If the oversized file were taken for a damaged one, this backup would replace it and value_of
  // would read "backup" below.
  make_database(backup_path(path, 1), "backup");
  {
    auto at_cap = open_database(path);
    ASSERT_TRUE(at_cap) << at_cap.error().full_message();
    // The row needs a page of its own, one more than max_page_count allows, so SQLite itself
    // refuses it with SQLITE_FULL.
    auto grow = at_cap->db.exec("INSERT INTO t (v) VALUES (zeroblob(60000))");
    ASSERT_FALSE(grow);
    ASSERT_NE(grow.error().find<util::SqliteError>(), nullptr);
    EXPECT_EQ(grow.error().find<util::SqliteError>()->primary(), SQLITE_FULL);
  }
  // max_page_count belongs to a connection and is not stored in the file, so the plain connection
  // can go one page past the cap.
  grow_to_pages(path, cap_pages + 1);
  const std::uint64_t size = size_of(path);

  auto over = open_database(path);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().full_message(), "database exceeds size limit");
  EXPECT_EQ(size_of(path), size);
  EXPECT_EQ(value_of(path), "big");
  EXPECT_EQ(value_of(backup_path(path, 1)), "backup");
}

// Closing any descriptor of a file drops every POSIX lock the process holds
// on it; SQLite keeps one there for each connection in WAL mode.
bool process_holds_posix_lock_on(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  // The surrounding characters keep a number from matching inside a longer one. In a line such as
  // "41: POSIX ADVISORY READ 812 08:01:3301 128 128" the process is found as " 812 " and the inode
  // as ":3301 ", while process 81 would not match.
  const std::string pid = " " + std::to_string(::getpid()) + " ";
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(locks, line)) {
    if (line.find("POSIX") != std::string::npos && line.find(pid) != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(StorageOpen, AnotherOpenKeepsTheLocksSqliteHoldsForEarlierConnections) {
  TempDir dir;
  const fs::path path = dir / "dot.sqlite3";
  auto first = open_database(path);
  ASSERT_TRUE(first) << first.error().full_message();
  ASSERT_TRUE(first->db.exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('one')"));
  // Without a lock here at the start, the two later checks would prove nothing.
  ASSERT_TRUE(process_holds_posix_lock_on(path));
  auto second = open_database(path);
  ASSERT_TRUE(second) << second.error().full_message();
  EXPECT_TRUE(process_holds_posix_lock_on(path));
  // Assigning an error destroys the second connection while the first stays open, so this covers
  // the closing path as the lines above cover the opening one.
  second = fail("dropped");
  EXPECT_TRUE(process_holds_posix_lock_on(path));
}

}  // namespace
}  // namespace corvandel::dot::storage
