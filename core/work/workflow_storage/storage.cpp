// The store's location and the one-time, all-or-nothing import of an older
// store, keyed by that store's content fingerprint.
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/base/util/paths.h"
#include "core/base/util/uuid.h"
#include "core/work/automations/service.h"
#include "core/work/workflow_storage/table_copy.h"
#include "core/work/workflow_storage/tables.h"
#include "core/work/workflow_storage/workflow_storage.h"
#include "core/work/workflows/workflows.h"

namespace corvandel::workflow_storage {
namespace {

namespace fs = std::filesystem;

// The source is the primary key, so a folder has at most one import on record. IF NOT EXISTS lets
// resolve_at run this on each call.
constexpr const char* kBookkeeping =
    "CREATE TABLE IF NOT EXISTS workflow_imports (source TEXT PRIMARY KEY, fingerprint TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS workflow_artifacts (kind TEXT NOT NULL, id TEXT NOT NULL, root TEXT NOT NULL, "
    "PRIMARY KEY(kind,id));";

constexpr const char* kTaskWorktrees =
    "CREATE TABLE IF NOT EXISTS task_worktrees(id TEXT PRIMARY KEY, workspace TEXT NOT NULL, worktree TEXT, "
    "status TEXT NOT NULL, record TEXT NOT NULL)";

// lstat; none when nothing is there.
Result<std::optional<struct stat>> own_metadata(const fs::path& path) {
  // A link is reported as itself, so one that points nowhere still counts as present. Errors other
  // than ENOENT are passed on and not taken for absence.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return fail(Error::last_os());
}

// The older database's read snapshot: the fingerprint and the copy see the
// same rows. Ended (never committed: nothing is written) on every path.
class ReadSnapshot {
 public:
  // DEFERRED takes no lock yet: SQLite fixes the snapshot at the first read, which is why this
  // must come before the fingerprint.
  static Result<ReadSnapshot> begin(util::Database& db) {
    TRY(db.exec("BEGIN DEFERRED"));
    return ReadSnapshot(db);
  }
  // The moved-from object is left with null, so the transaction is rolled back once and not twice.
  ReadSnapshot(ReadSnapshot&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ~ReadSnapshot() {
    // A destructor cannot return the error, and there are no changes that a failed rollback could
    // leave behind.
    if (db_ != nullptr) (void)db_->exec("ROLLBACK");
  }

 private:
  explicit ReadSnapshot(util::Database& db) : db_(&db) {}
  util::Database* db_;
};

// An older store that is present, locked and open for reading.
struct LegacyStore {
  fs::path directory;  // canonical
  fs::path database;
  std::string source;  // the canonical folder as text
};

// No value means that this folder has not been imported yet, which import_candidate treats
// differently from a fingerprint that does not match.
Result<std::optional<std::string>> recorded_fingerprint(util::Database& shared, const std::string& source) {
  auto stmt = TRY(shared.prepare("SELECT fingerprint FROM workflow_imports WHERE source=?1"));
  TRY(stmt.bind_text(1, source));
  if (TRY(stmt.step()) == util::StepResult::Done) return std::optional<std::string>();
  return std::optional<std::string>(stmt.column_text(0));
}

// Keeps the larger of the two values: older 500 and shared 300 give 500, older 300 and shared 500
// stay 500. MAX over an empty table is NULL, which COALESCE turns into 0. The MAX in the update,
// with two arguments, is SQLite's scalar function.
Result<void> merge_github_runtime(util::Database& older, util::Database& shared) {
  auto newest = TRY(older.prepare("SELECT COALESCE(MAX(not_before),0) FROM automation_github_runtime"));
  TRY(newest.step());
  auto update = TRY(shared.prepare("UPDATE automation_github_runtime SET not_before=MAX(not_before,?1) WHERE id=1"));
  TRY(update.bind_int64(1, newest.column_int64(0)));
  return update.run();
}

// Imported runs and conversations whose worktree stayed in the older
// folder, so that later code finds it there.
Result<void> record_artifacts(util::Database& older, util::Database& shared, const LegacyStore& legacy,
                             std::string_view kind, std::string_view table) {
  if (!TRY(util::table_exists(older, table))) return {};
  auto rows = TRY(older.prepare("SELECT id,json_extract(record,'$.worktree') FROM " + tables::quoted(table)));
  // When the kind and id are already there, as when two older folders hold the same record, the
  // root recorded first stays.
  auto insert = TRY(shared.prepare("INSERT OR IGNORE INTO workflow_artifacts(kind,id,root) VALUES(?1,?2,?3)"));
  fs::path folder = legacy.directory / (std::string(kind) + "-worktrees");
  while (TRY(rows.step()) == util::StepResult::Row) {
    if (rows.column_type(0) != util::ColumnType::Text) return fail("Invalid column type at index: 0");
    std::string id = rows.column_text(0);
    // json_extract gives NULL for a record without a worktree, so there is no place to remember.
    if (rows.column_type(1) == util::ColumnType::Null) continue;
    if (rows.column_type(1) != util::ColumnType::Text) return fail("Invalid column type at index: 1");
    // Only a worktree at "<older folder>/<kind>-worktrees/<id>" is recorded. For one that lies
    // elsewhere artifact_root finds no row and answers with the shared folder.
    if (!util::same_path(fs::path(rows.column_text(1)), folder / id)) continue;
    TRY(insert.reset());
    TRY(insert.bind_text(1, kind));
    TRY(insert.bind_text(2, id));
    TRY(insert.bind_text(3, legacy.source));
    TRY(insert.run());
  }
  return {};
}

Result<void> copy_tables(util::Database& older, util::Database& shared, const LegacyStore& legacy) {
  // This table is created on demand and before the loop, because copy_table refuses a table that
  // the shared store lacks.
  if (TRY(util::table_exists(older, "task_worktrees"))) TRY(shared.exec(kTaskWorktrees));
  for (std::string_view table : tables::kCopyOrder) {
    if (!TRY(util::table_exists(older, table))) continue;
    if (auto copied = copy_table(older, shared, table); !copied) {
      return fail(std::move(copied).error().context(
          "Task migration conflict in " + std::string(table) + " from " + util::path_text(legacy.database) +
          ". Neither database was overwritten; reconcile the conflicting records before retrying"));
    }
  }
  if (TRY(util::table_exists(older, "automation_github_runtime"))) TRY(merge_github_runtime(older, shared));
  TRY(record_artifacts(older, shared, legacy, "automation", "automation_runs"));
  return record_artifacts(older, shared, legacy, "conversation", "conversations");
}

// Everything from taking the shared lock to the commit; the lock is
// released when this returns, after the commit.
Result<void> write_import(util::Database& older, util::Database& shared, const LegacyStore& legacy,
                          const fs::path& target, const std::string& digest) {
  // Declared before the transaction, so on an early return too the transaction ends first and the
  // lock is let go after it.
  auto shared_lock = TRY_CONTEXT(automations::service::lock(target),
                                 "Stop the shared automation scheduler before importing legacy tasks");
  auto transaction = TRY(util::Transaction::begin(shared));
  TRY(copy_tables(older, shared, legacy));
  // The record belongs to the same transaction as the rows: a failure leaves neither, and the next
  // run starts the import afresh. Committed on its own, it could mark a partial copy as complete.
  auto record = TRY(shared.prepare("INSERT INTO workflow_imports(source,fingerprint) VALUES(?1,?2)"));
  TRY(record.bind_text(1, legacy.source));
  TRY(record.bind_text(2, digest));
  TRY(record.run());
  return transaction.commit();
}

// A candidate without a database is passed over without error. One that has a database must pass
// the checks on folder and file before its lock is taken, and its content is read only under that
// lock and within one snapshot.
Result<void> import_candidate(util::Database& shared, const fs::path& target, const fs::path& candidate) {
  if (!TRY(own_metadata(candidate / workflows::kDatabaseName))) return {};
  auto folder = TRY(own_metadata(candidate));
  if (!folder) return fail(Error::os(ENOENT));
  // This has to look at the path as given, since the canonical path below has its links resolved
  // and would no longer show one.
  if (S_ISLNK(folder->st_mode)) {
    return fail("Legacy task storage must not be a symbolic link: " + util::path_text(candidate));
  }
  LegacyStore legacy;
  legacy.directory = TRY(util::canonical(candidate));
  // A candidate may be the shared store itself; going on would import it into itself and ask for
  // the same folder's lock twice.
  if (legacy.directory == target) return {};
  legacy.database = legacy.directory / workflows::kDatabaseName;
  legacy.source = util::path_text(legacy.directory);
  // The first look only asked whether something has this name; a link or a folder would have
  // passed it.
  auto file = TRY(own_metadata(legacy.database));
  if (!file || !S_ISREG(file->st_mode)) {
    return fail("Legacy task database must be a regular file: " + util::path_text(legacy.database));
  }

  // Released last, after the older snapshot and connection below.
  auto legacy_lock = TRY_CONTEXT(automations::service::lock(legacy.directory),
                                 "Stop the legacy desktop automation runner before migrating its tasks");
  // The older store is only read, and a database that another connection keeps busy is waited for
  // up to 5000 ms, which is five seconds.
  util::SqliteOpenOptions options;
  options.read_only = true;
  options.no_follow = true;
  options.busy_timeout = std::chrono::milliseconds(5000);
  auto older = TRY(util::Database::open(legacy.database, options));
  auto snapshot = TRY(ReadSnapshot::begin(older));

  // Computed on each run, even for a folder imported long ago, because that is how later writes to
  // the older store are noticed. The cost grows with the size of that store.
  std::string digest = TRY(fingerprint(older));
  if (auto recorded = TRY(recorded_fingerprint(shared, legacy.source))) {
    // An equal digest means that the import is done. A different one stops with an error and does
    // not copy again, since the shared rows may have changed too and neither side can be taken as
    // the right one.
    if (*recorded == digest) return {};
    return fail("Legacy task storage changed after migration: " + util::path_text(legacy.database) +
                ". Both stores were preserved; reconcile the legacy changes before continuing");
  }
  return write_import(older, shared, legacy, target, digest);
}

}  // namespace

fs::path shared_directory() { return util::corvandel_home() / "tasks"; }

fs::path legacy_default_directory() { return util::xdg_dir("XDG_DATA_HOME", ".local/share") / "dev.corvandel.terminal" / "tasks"; }

// A folder given by the caller is the only candidate. Without one, the default older folder is
// tried unless the environment sets the home; then there are no candidates and the shared store is
// just opened.
Result<fs::path> resolve(const std::optional<fs::path>& legacy_directory) {
  std::vector<fs::path> candidates;
  if (legacy_directory) {
    candidates.push_back(*legacy_directory);
  } else if (!util::corvandel_home_from_env()) {
    candidates.push_back(legacy_default_directory());
  }
  return resolve_at(shared_directory(), candidates);
}

// Each candidate is imported in a transaction of its own. If the second fails, the call fails but
// the first stays imported, and the next call passes over it by its fingerprint.
Result<fs::path> resolve_at(const fs::path& store_directory, const std::vector<fs::path>& candidates) {
  auto store = TRY(workflows::WorkflowStore::open(store_directory));
  fs::path target = TRY(util::canonical(store_directory));
  // Must run before the candidates, as import_candidate looks up the recorded fingerprint in one
  // of these tables.
  TRY(store.connection().exec(kBookkeeping));
  for (const auto& candidate : candidates) TRY(import_candidate(store.connection(), target, candidate));
  return target;
}

// Gives the folder under which the worktree of a run or conversation is kept: the older folder
// recorded by record_artifacts, or else the shared one. A recorded folder is checked anew on each
// call, as it may have been moved or replaced since the import.
Result<fs::path> artifact_root(const fs::path& store_directory, std::string_view kind, std::string_view id) {
  if (kind != "automation" && kind != "conversation") return fail("Unknown workflow artifact kind");
  // Only the success of the parse counts; the lookup below compares the id's text as given.
  TRY(util::Uuid::parse(id));
  fs::path target = TRY(util::canonical(store_directory));
  auto store = TRY(workflows::WorkflowStore::open(target));
  util::Database& db = store.connection();
  // A store on which resolve_at has not run may lack this table, and then it has no imported
  // artifacts.
  if (!TRY(util::table_exists(db, "workflow_artifacts"))) return target;
  auto stmt = TRY(db.prepare("SELECT root FROM workflow_artifacts WHERE kind=?1 AND id=?2"));
  TRY(stmt.bind_text(1, kind));
  TRY(stmt.bind_text(2, id));
  if (TRY(stmt.step()) == util::StepResult::Done || stmt.column_is_null(0)) return target;

  fs::path root = stmt.column_text(0);
  if (!root.is_absolute()) return fail("Imported artifact storage changed");
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return fail(Error::last_os());
  if (S_ISLNK(st.st_mode)) return fail("Imported artifact storage changed");
  // The root was canonical when recorded, so a difference now means that some folder above it has
  // become a link. The lstat before sees only the last component.
  if (TRY(util::canonical(root)) != root) return fail("Imported artifact storage moved");
  return root;
}

}  // namespace corvandel::workflow_storage
