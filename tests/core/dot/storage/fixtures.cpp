/*
 * Makes and inspects SQLite files through plain connections and direct file calls, so tests can
 * set up and check a database without the storage code under test. The setup helpers throw when a
 * step fails, while value_of, mode_of and size_of answer with a marker or zero that an assertion
 * can show. Table t, created by make_database, is what the growing and reading helpers work on, so
 * it has to exist first.
 */
#include "tests/core/dot/storage/fixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

#include "core/base/util/sqlite.h"

namespace corvandel::dot::storage::fixtures {
namespace {

util::Database plain(const std::filesystem::path& path) {
  auto db = util::Database::open(path);
  if (!db) throw std::runtime_error(db.error().full_message());
  return std::move(*db);
}

void exec(util::Database& db, const std::string& sql) {
  if (auto done = db.exec(sql); !done) throw std::runtime_error(done.error().full_message());
}

// Also counts pages added by a transaction still open on this connection, which lets grow_to_pages
// watch its own uncommitted inserts.
std::int64_t page_count(util::Database& db) { return std::stoll(db.pragma("page_count").value()); }

}  // namespace

void make_database(const std::filesystem::path& path, std::string_view value, int page_size) {
  util::Database db = plain(path);
  // A throwaway file: no journal and no flushes to disk.
  exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA page_size=" + std::to_string(page_size) +
               "; CREATE TABLE t (v TEXT)");
  auto insert = db.prepare("INSERT INTO t (v) VALUES (?1)").value();
  (void)insert.bind_text(1, value);
  if (!insert.run()) throw std::runtime_error("insert failed");
}

std::string value_in(util::Database& db) {
  auto select = db.prepare("SELECT v FROM t ORDER BY rowid LIMIT 1").value();
  if (!select.step() || select.column_is_null(0)) return "<none>";
  return select.column_text(0);
}

std::string value_of(const std::filesystem::path& path) {
  auto db = util::Database::open(path, {.read_only = true});
  if (!db) return "<error>";
  auto select = db->prepare("SELECT v FROM t ORDER BY rowid LIMIT 1");
  if (!select || !select->step() || select->column_is_null(0)) return "<error>";
  return select->column_text(0);
}

void grow_to_pages(const std::filesystem::path& path, std::int64_t pages) {
  util::Database db = plain(path);
  // Speed over safety: this is a throwaway file.
  exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN");
  // With 64 KiB pages each such row fills a leaf of its own, so the page
  // count climbs one at a time once the root has split.
  while (page_count(db) < pages) exec(db, "INSERT INTO t (v) VALUES (zeroblob(60000))");
  exec(db, "COMMIT");
  // The loop stops at or above the target, so this catches a file that was already larger and an
  // insert that added two pages at once.
  if (page_count(db) != pages) throw std::runtime_error("overshot the page count");
}

std::string garbage(std::size_t size) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 generator(20261215);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // lstat describes a link itself and not its target; a missing path gives 0.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::uint64_t size_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void extend_to(const std::filesystem::path& path, std::uint64_t size) {
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("truncate failed");
}

}  // namespace corvandel::dot::storage::fixtures
