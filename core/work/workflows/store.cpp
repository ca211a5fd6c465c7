// Opening the store: a private folder and file, never through a link, and
// every subsystem's tables in a fixed order.
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/base/util/uuid.h"
#include "core/work/automations/schema.h"
#include "core/work/conversations/conversations.h"
#include "core/work/workflows/scheduler.h"
#include "core/work/workflows/workflows.h"
#include "core/work/workflows/workflows_internal.h"

namespace corvandel::workflows {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kLockWait{10000};

constexpr const char* kTaskSchema =
    "PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS tasks (id TEXT PRIMARY KEY, workspace TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS task_revisions (id TEXT PRIMARY KEY, task_id TEXT NOT NULL REFERENCES tasks(id), "
    "version INTEGER NOT NULL, created_at INTEGER NOT NULL, config TEXT NOT NULL, UNIQUE(task_id, version));"
    "CREATE TABLE IF NOT EXISTS task_runs (id TEXT PRIMARY KEY, "
    "revision_id TEXT NOT NULL REFERENCES task_revisions(id), session_id TEXT NOT NULL UNIQUE, "
    "request TEXT NOT NULL, status TEXT NOT NULL, created_at INTEGER NOT NULL, finished_at INTEGER, "
    "exit_code INTEGER, error TEXT);"
    "CREATE INDEX IF NOT EXISTS tasks_workspace ON tasks(workspace);"
    "CREATE INDEX IF NOT EXISTS runs_revision ON task_runs(revision_id);"
    // The run listing reads runs newest first through it (run_listing.h).
    "CREATE INDEX IF NOT EXISTS runs_created ON task_runs(created_at);";

Result<fs::path> prepare_directory(const fs::path& directory) {
  TRY(util::create_private_directories(directory));
  struct stat st = TRY(util::own_metadata(directory));
  if (!S_ISDIR(st.st_mode)) return fail("Task storage must be a real directory");
  TRY(util::set_mode_nofollow(directory, 0700));
  std::error_code ec;
  fs::path canonical = fs::canonical(directory, ec);
  if (ec) return fail(Error::os(ec.value()));
  return canonical;
}

util::SqliteOpenOptions store_options() {
  util::SqliteOpenOptions options;
  options.create = false;
  options.no_follow = true;
  // The window's commands, the scheduler, its workers and other windows
  // all write here; a burst of them queues for the write lock.
  options.busy_timeout = kLockWait;
  return options;
}

// With the default journal a commit waits for a moment when no process
// reads, and the many connections of one window can keep its read lock
// without a break: the writers of every other window starve. With WAL no
// reader holds a writer up. Where the file system refuses WAL, SQLite's
// default journal serves.
void use_wal(util::Database& db) { (void)db.pragma("journal_mode", "WAL"); }

// A new store is made in WAL beside its place and linked in: turning a
// file to WAL once other windows read it needs that same moment with no
// reader. Where this fails, the empty file below serves.
void create_in_wal(const fs::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0) return;
  const fs::path fresh = file.string() + ".new-" + util::new_uuid_v4();
  if (!util::create_private_file_if_missing(fresh)) return;
  bool made = false;
  if (auto db = util::Database::open(fresh, store_options())) {
    use_wal(*db);
    made = true;
  }  // closed before it is linked: its WAL is folded in and removed
  if (made) (void)::link(fresh.c_str(), file.c_str());
  ::unlink(fresh.c_str());
}

Result<void> prepare_database_file(const fs::path& file) {
  create_in_wal(file);
  TRY(util::create_private_file_if_missing(file));
  struct stat st = TRY(util::own_metadata(file));
  if (!S_ISREG(st.st_mode)) return fail("Task database must be a regular file");
  return util::set_mode_nofollow(file, 0600);
}

Result<void> create_schema(util::Database& db) {
  TRY(db.exec(kTaskSchema));
  TRY(native_runs::initialize(db));
  TRY(automations::initialize(db));
  TRY(conversations::initialize(db));
  return scheduler::initialize(db);
}

}  // namespace

Result<WorkflowStore> WorkflowStore::open(const fs::path& directory) {
  auto opened = [&]() -> Result<WorkflowStore> {
    fs::path canonical = TRY(prepare_directory(directory));
    fs::path file = canonical / kDatabaseName;
    // A damaged file is set aside, so that tasks and automations start
    // again rather than stay unavailable.
    return util::open_setting_aside(file, [&]() -> Result<WorkflowStore> {
      TRY(prepare_database_file(file));
      auto db = TRY(util::Database::open(file, store_options()));
      use_wal(db);  // a store made before WAL
      TRY(create_schema(db));  // the connection closes with `db` on failure
      return WorkflowStore(std::move(db));
    });
  }();
  if (!opened) return fail(util::store_unavailable("Task storage", directory / kDatabaseName, opened.error()));
  return opened;
}

Result<void> WorkflowStore::deactivate_scheduler(std::string_view owner) {
  auto stmt = TRY(db_.prepare("UPDATE workflow_scheduler SET owner=NULL WHERE id=1 AND owner=?1"));
  TRY(stmt.bind_text(1, owner));
  return stmt.run();
}

namespace scheduler {

Result<void> initialize(util::Database& db) {
  return db.exec("CREATE TABLE IF NOT EXISTS workflow_scheduler (id INTEGER PRIMARY KEY CHECK(id=1), owner TEXT);");
}

Result<void> require_owner(util::Database& db, std::string_view owner) {
  auto stmt = TRY(db.prepare("SELECT owner FROM workflow_scheduler WHERE id=1"));
  std::optional<std::string> stored;
  if (TRY(stmt.step()) == util::StepResult::Row && !stmt.column_is_null(0)) stored = stmt.column_text(0);
  if (!stored || owner.empty() || *stored != owner) return fail(std::string(kOwnerChanged));
  return {};
}

}  // namespace scheduler

namespace native_runs {

Result<void> initialize(util::Database& db) {
  return db.exec(
      "CREATE TABLE IF NOT EXISTS task_native_sessions (run_id TEXT PRIMARY KEY REFERENCES task_runs(id), "
      "binding_token TEXT, native_session TEXT, resume_of TEXT REFERENCES task_runs(id), diagnostic TEXT);");
}

}  // namespace native_runs

}  // namespace corvandel::workflows
