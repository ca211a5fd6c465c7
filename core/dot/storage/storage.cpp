#include "core/dot/storage/storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/base/util/paths.h"
#include "core/base/util/read_file.h"
#include "core/base/util/set_aside.h"
#include "core/base/util/uuid.h"

namespace corvandel::dot {

std::filesystem::path home() { return util::corvandel_home(); }

}  // namespace corvandel::dot

namespace corvandel::dot::storage {
namespace {

namespace fs = std::filesystem;
using util::UniqueFd;

constexpr auto kBusyTimeout = std::chrono::seconds(10);
constexpr std::string_view kIntegrityFailed = "database integrity check failed";

Result<void> make_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::os(ec.value()));
  return {};
}

Result<void> flock_retrying(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return fail(Error::last_os());
  }
  return {};
}

Result<void> fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(Error::last_os());
  }
  return {};
}

Result<UniqueFd> open_lock_file(const fs::path& path) {
  if (path.has_parent_path()) TRY(make_folders(path.parent_path()));
  return util::open_fd(sibling(path, ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
}

Result<void> create_private_empty(const fs::path& path) {
  (void)TRY(util::open_fd(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  return {};
}

Result<void> remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::last_os());
  return {};
}

bool is_os_error(const Error& error, int code) {
  const IoError* io = error.io_error();
  return io != nullptr && io->os_code == code;
}

bool exists_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Makes sure the database file exists as a private regular file and gives
// its size. The file is only ever reached through an O_PATH descriptor:
// closing a real descriptor of a file drops every POSIX lock this process
// holds on it, and SQLite's connections elsewhere in the process keep
// theirs there (a connection in WAL mode holds a shared one for its whole
// life, which keeps another process from checkpointing and deleting the
// log under it).
Result<std::uint64_t> prepare_database_file(const fs::path& path) {
  for (;;) {
    auto probe = util::open_fd(path.c_str(), O_PATH | O_NOFOLLOW);
    if (!probe) {
      if (!is_os_error(probe.error(), ENOENT)) return fail(probe.error());
      auto created = create_private_empty(path);
      // Another opener made it first: look again.
      if (!created && !is_os_error(created.error(), EEXIST)) return fail(created.error());
      continue;
    }
    struct stat st;
    if (::fstat(probe->get(), &st) != 0) return fail(Error::last_os());
    // The errors an open for writing without following links would give.
    if (S_ISLNK(st.st_mode)) return fail(Error::os(ELOOP));
    if (S_ISDIR(st.st_mode)) return fail(Error::os(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("database is not a regular file");
    const std::string through = "/proc/self/fd/" + std::to_string(probe->get());
    if (::chmod(through.c_str(), 0600) != 0) return fail(Error::last_os());
    return static_cast<std::uint64_t>(st.st_size);
  }
}

Result<std::int64_t> pragma_integer(util::Database& db, std::string_view pragma) {
  auto stmt = TRY(db.prepare("PRAGMA " + std::string(pragma)));
  if (TRY(stmt.step()) != util::StepResult::Row) return fail("PRAGMA " + std::string(pragma) + " gave no row");
  return stmt.column_int64(0);
}

Result<void> check_integrity(util::Database& db) {
  std::string verdict = TRY(db.pragma("quick_check"));
  if (verdict != "ok") return fail(std::string(kIntegrityFailed) + ": " + verdict);
  return {};
}

Result<void> apply_settings(util::Database& db) {
  TRY(db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=256;"));
  const std::int64_t page_size = TRY(pragma_integer(db, "page_size"));
  const std::int64_t page_count = TRY(pragma_integer(db, "page_count"));
  if (page_size <= 0 || static_cast<std::uint64_t>(page_size) * static_cast<std::uint64_t>(page_count) > kSizeCap) {
    return fail("database exceeds size limit");
  }
  TRY(db.pragma("max_page_count", std::to_string(kSizeCap / static_cast<std::uint64_t>(page_size))));
  return {};
}

bool is_damage(const Error& error) {
  return util::is_damaged_database(error) || error.message().starts_with(kIntegrityFailed);
}

// A generation fit to restore from: a regular file (not a link) within the
// size cap, readable, whose quick check says "ok". Gives its bytes.
std::optional<std::string> usable_backup(const fs::path& backup) {
  auto read = util::read_file(backup, kSizeCap, util::Links::Refuse);
  if (!read || !*read) return std::nullopt;
  auto db = util::Database::open(backup, {.read_only = true, .no_follow = true, .busy_timeout = kBusyTimeout});
  if (!db) return std::nullopt;
  auto verdict = db->pragma("quick_check");
  if (!verdict || *verdict != "ok") return std::nullopt;
  return std::move((*read)->bytes);
}

std::optional<std::string> newest_usable_backup(const fs::path& database) {
  for (unsigned generation = 1; generation <= kBackupGenerations; ++generation) {
    if (auto bytes = usable_backup(backup_path(database, generation))) return bytes;
  }
  return std::nullopt;
}

Result<OpenDatabase> connected_with(LockFile lock, const fs::path& database) {
  util::Database db = TRY(connect(database));
  TRY(downgrade(lock));
  return OpenDatabase{std::move(lock), std::move(db)};
}

// A damaged database is kept beside its place, never overwritten, and its
// log goes with it; an empty one holds nothing to keep. Either way no stale
// log frame is replayed over the pages restored next.
Result<void> clear_damaged(const fs::path& database, const Error& damage) {
  struct stat st;
  if (::lstat(database.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    static constexpr std::string_view kSiblings[] = {"-journal", "-wal", "-shm"};
    auto aside = TRY(util::set_aside(database, util::identity_of(st), damage.full_message(), kSiblings));
    if (aside) {
      util::notice(util::set_aside_notice(*aside, "it was restored from its newest backup"));
      return {};
    }
  }
  TRY(remove_if_present(sibling(database, "-wal")));
  return remove_if_present(sibling(database, "-shm"));
}

// Called with the open lock held and the shared lock already released.
Result<OpenDatabase> repair(const fs::path& database, Error damage) {
  auto exclusive = database_lock(database, true, true);
  if (!exclusive) return fail(std::move(exclusive).error().context("database is corrupt and still in use"));
  if (auto again = connect(database)) {
    TRY(downgrade(*exclusive));
    return OpenDatabase{std::move(*exclusive), std::move(*again)};
  }
  auto bytes = newest_usable_backup(database);
  if (!bytes) return fail(std::move(damage).context("database is corrupt and no valid backup was found"));
  TRY(clear_damaged(database, damage));
  TRY(atomic_write(database, *bytes));
  return connected_with(std::move(*exclusive), database);
}

Result<void> rotate_backups(const fs::path& database) {
  for (unsigned generation = kBackupGenerations - 1; generation >= 1; --generation) {
    const fs::path from = backup_path(database, generation);
    if (!exists_following_links(from)) continue;
    if (::rename(from.c_str(), backup_path(database, generation + 1).c_str()) != 0) return fail(Error::last_os());
  }
  return {};
}

// Moves a durable file over the target and makes the move durable too.
Result<void> install(const fs::path& target, const fs::path& temporary) {
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return fail(util::path_text(target) + " is a symlink");
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(Error::last_os());
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  UniqueFd folder = TRY(util::open_fd(parent.c_str(), O_RDONLY | O_DIRECTORY));
  return fsync_retrying(folder.get());
}

Result<void> snapshot_and_rotate(const fs::path& database, const fs::path& snapshot, util::Database& db) {
  TRY(create_private_empty(snapshot));
  auto vacuum = TRY(db.prepare("VACUUM INTO ?1"));
  TRY(vacuum.bind_text(1, util::path_text(snapshot)));
  TRY(vacuum.run());
  // The snapshot is already a private file beside the backups: made
  // durable, it becomes generation 1 by a rename, sparing two more passes
  // (reading it back, writing a copy) over up to 32 MiB.
  {
    UniqueFd fd = TRY(util::open_fd(snapshot.c_str(), O_RDONLY | O_NOFOLLOW));
    TRY(fsync_retrying(fd.get()));
  }
  TRY(rotate_backups(database));
  return install(backup_path(database, 1), snapshot);
}

Result<void> write_and_install(const fs::path& target, const fs::path& temporary, std::string_view bytes) {
  {
    UniqueFd fd = TRY(util::open_fd(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    TRY(util::write_all(fd.get(), bytes.data(), bytes.size()));
    TRY(fsync_retrying(fd.get()));
  }
  return install(target, temporary);
}

}  // namespace

Result<fs::path> default_database() {
  const fs::path folder = home();
  TRY(make_folders(folder));
  return folder / "dot.sqlite3";
}

Result<fs::path> database_path(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  TRY(make_folders(parent));
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return fail("database path has no filename");
  return TRY(util::canonical(parent)) / name;
}

fs::path sibling(const fs::path& path, std::string_view suffix) {
  std::string bytes = path.native();
  bytes.append(suffix);
  return fs::path(std::move(bytes));
}

fs::path backup_path(const fs::path& path, unsigned generation) {
  return sibling(path, ".bak." + std::to_string(generation));
}

Result<LockFile> lock(const fs::path& path) {
  LockFile file = TRY(open_lock_file(path));
  TRY_CONTEXT(flock_retrying(file.get(), LOCK_EX), "could not lock memory store");
  return file;
}

Result<LockFile> database_lock(const fs::path& path, bool exclusive, bool non_blocking) {
  LockFile file = TRY(open_lock_file(path));
  TRY(flock_retrying(file.get(), (exclusive ? LOCK_EX : LOCK_SH) | (non_blocking ? LOCK_NB : 0)));
  return file;
}

Result<void> downgrade(const LockFile& lock) { return flock_retrying(lock.get(), LOCK_SH); }

Result<util::Database> connect(const fs::path& path, Check check) {
  const std::uint64_t size = TRY(prepare_database_file(path));
  // An empty file beside a backup is a database that lost its content,
  // not a new one.
  if (size == 0 && exists_following_links(backup_path(path, 1))) {
    return fail(std::string(kIntegrityFailed) + ": empty database");
  }
  util::Database db = TRY(util::Database::open(
      path, {.read_only = false, .create = false, .no_follow = true, .busy_timeout = kBusyTimeout}));
  if (check == Check::WholeFile) TRY(check_integrity(db));
  TRY(apply_settings(db));
  return db;
}

Result<OpenDatabase> open_database(const fs::path& path, Check check) {
  const fs::path database = TRY(database_path(path));
  const LockFile opening = TRY(lock(sibling(database, ".open")));
  LockFile shared = TRY(database_lock(database, false, false));
  auto connected = connect(database, check);
  if (connected) return OpenDatabase{std::move(shared), std::move(*connected)};
  if (!is_damage(connected.error())) return fail(std::move(connected).error());
  shared.reset();
  return repair(database, std::move(connected).error());
}

Result<OpenDatabase> open_for_reading(const fs::path& path) {
  const fs::path database = TRY(database_path(path));
  const LockFile opening = TRY(lock(sibling(database, ".open")));
  LockFile shared = TRY(database_lock(database, false, false));
  util::Database db = TRY(util::Database::open(database, {.read_only = true,
                                                          .no_follow = true,
                                                          .read_only_index = true,
                                                          .busy_timeout = kBusyTimeout}));
  TRY(check_integrity(db));
  return OpenDatabase{std::move(shared), std::move(db)};
}

Result<void> backup_database(const fs::path& path, util::Database& db) {
  const fs::path database = TRY(database_path(path));
  const LockFile backing_up = TRY(lock(sibling(database, ".backup")));
  const fs::path snapshot = sibling(database, ".snapshot." + util::new_uuid_v4());
  auto result = snapshot_and_rotate(database, snapshot, db);
  ::unlink(snapshot.c_str());
  return result;
}

Result<void> atomic_write(const fs::path& target, std::string_view bytes) {
  const fs::path temporary = sibling(target, ".tmp." + util::new_uuid_v4());
  auto result = write_and_install(target, temporary, bytes);
  if (!result) ::unlink(temporary.c_str());
  return result;
}

}  // namespace corvandel::dot::storage
