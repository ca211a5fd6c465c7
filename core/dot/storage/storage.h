// dot's database as a file: where it lives, how it is opened (private, no
// symbolic links, integrity check, size cap), how a damaged one is replaced
// by the newest good backup, and the seven rotating backups refreshed after
// every write. Also the small file primitives other records reuse: sibling
// names, an exclusive lock file and atomic replacement.
//
// Locks are advisory flock locks on separate ".lock" files, so they work
// between processes and between two opens in one process. Every descriptor
// is close-on-exec from birth: a child that inherited a lock file would keep
// a damaged database "still in use" for as long as it lived.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "core/base/util/sqlite.h"

namespace corvandel::dot {

// The dot home: CORVANDEL_HOME (a leading ~ expanded), else ~/.corvandel.
// Creates nothing.
std::filesystem::path home();

}  // namespace corvandel::dot

namespace corvandel::dot::storage {

inline constexpr std::uint64_t kSizeCap = 33554432;
inline constexpr unsigned kBackupGenerations = 7;

// An open lock file; closing it releases the lock.
using LockFile = util::UniqueFd;

// A connection with the shared database lock held for its whole life.
// Members are destroyed in reverse order: the connection closes first.
struct OpenDatabase {
  LockFile lock;
  util::Database db;
};

// dot.sqlite3 in the dot home; creates the home (default mode) when missing.
[[nodiscard]] Result<std::filesystem::path> default_database();
// Creates the parent folder and gives the canonical parent joined with the
// final component (which is not resolved).
[[nodiscard]] Result<std::filesystem::path> database_path(const std::filesystem::path& path);
// The path's bytes followed by the suffix's bytes.
std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix);
// sibling(path, ".bak." + n).
std::filesystem::path backup_path(const std::filesystem::path& path, unsigned generation);
// Exclusive lock on path + ".lock", waiting as long as it takes.
[[nodiscard]] Result<LockFile> lock(const std::filesystem::path& path);
[[nodiscard]] Result<LockFile> database_lock(const std::filesystem::path& path, bool exclusive,
                                             bool non_blocking);
// Turns the held exclusive lock into a shared one.
[[nodiscard]] Result<void> downgrade(const LockFile& lock);
// How far an open checks the file: all of it ("PRAGMA quick_check", whose
// time grows with the file), or only what its statements read, each page
// of which SQLite checks as it reads it. A reader that shows one page of
// the log takes the second; a writer, which repairs, the first.
enum class Check { WholeFile, PagesRead };
// One connection with every check and setting.
[[nodiscard]] Result<util::Database> connect(const std::filesystem::path& path, Check check = Check::WholeFile);
// Opens, repairing from the newest good backup when the database is found
// damaged.
[[nodiscard]] Result<OpenDatabase> open_database(const std::filesystem::path& path,
                                                 Check check = Check::WholeFile);
// Opens an existing, whole database for reading only: nothing is written,
// so it serves where open_database cannot (a full disk, a read-only folder).
[[nodiscard]] Result<OpenDatabase> open_for_reading(const std::filesystem::path& path);
// Refreshes the backup generations from the connection's committed state.
[[nodiscard]] Result<void> backup_database(const std::filesystem::path& path, util::Database& db);
// Replaces the target's content atomically and durably; refuses a target
// that is a symbolic link.
[[nodiscard]] Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes);

}  // namespace corvandel::dot::storage
