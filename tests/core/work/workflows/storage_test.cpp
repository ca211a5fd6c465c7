/*
 * Tests how older task stores are brought into the shared one: resolve_at copies a legacy folder's
 * rows, records its path and fingerprint, and on later calls refuses to go on if that folder has
 * changed. The LegacyImport fixture gives each test a legacy store with one saved task, and
 * expect_refused checks that a refusal left both stores as they were. The remaining tests cover
 * where the worktrees of imported runs are looked up, which folders the environment selects, and
 * which data the fingerprint depends on.
 */
#include <gmock/gmock.h>

#include "core/base/util/uuid.h"
#include "core/work/automations/service.h"
#include "core/work/workflow_storage/workflow_storage.h"
#include "tests/core/work/workflows/fixture.h"

namespace corvandel::workflow_storage {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::read_file;
using workflows::test::count;
using workflows::test::dump;
using workflows::test::open_store;
using workflows::test::raw_connection;
using workflows::test::sample_config;

// The error names the resolved path, so callers pass the canonical legacy folder.
std::string conflict_message(const std::string& table, const fs::path& legacy) {
  return "Task migration conflict in " + table + " from " + (legacy / "tasks.sqlite3").string() +
         ". Neither database was overwritten; reconcile the conflicting records before retrying";
}

// A legacy folder with a store holding one saved task, and a shared folder.
class LegacyImport : public ::testing::Test {
 protected:
  LegacyImport() : legacy_(dir_ / "legacy"), shared_(dir_ / "shared"), project_(dir_ / "project") {
    // A local store, so its connection is closed before a test starts an import.
    auto store = open_store(legacy_);
    revision_ = store.save(project_, std::nullopt, std::nullopt, sample_config()).value();
  }

  // Inside the fixture this hides the namespace's own resolve, which picks its folders from the
  // environment.
  Result<fs::path> resolve() { return resolve_at(shared_, {legacy_}); }
  bool resolves() {
    auto resolved = resolve();
    if (!resolved) ADD_FAILURE() << resolved.error().full_message();
    return resolved.has_value();
  }

  void legacy_exec(const std::string& sql) {
    // Opened for this one statement and closed again on return. A failed ASSERT here leaves only
    // this helper, not the calling test.
    auto db = raw_connection(legacy_);
    ASSERT_TRUE(db.exec(sql)) << sql;
  }

  // Both stores' contents, to show that a refusal changed neither.
  std::string snapshot() {
    // Stays empty while there is no shared database. The shared store is compared through its
    // dump, the legacy one byte for byte.
    std::string shared_rows;
    if (fs::exists(shared_ / "tasks.sqlite3")) {
      auto db = raw_connection(shared_);
      shared_rows = dump(db);
    }
    // The older file's bytes as a digest keeps failure output readable.
    return shared_rows + "\n--\n" + std::to_string(std::hash<std::string>{}(read_file(legacy_ / "tasks.sqlite3")));
  }

  // The shared store as any earlier start left it: opened and resolved.
  void prepare_shared() { ASSERT_TRUE(resolve_at(shared_, {})); }

  // Resolves the shared store without candidates first, so that its creation is not mistaken for a
  // change made by the refused import. The cause is matched as a prefix of the root message, which
  // lets callers leave out the part that may vary.
  void expect_refused(const std::string& message, const char* cause = nullptr) {
    ASSERT_NO_FATAL_FAILURE(prepare_shared());
    std::string before = snapshot();
    auto resolved = resolve();
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(), message);
    if (cause != nullptr) {
      EXPECT_THAT(resolved.error().root_message(), ::testing::StartsWith(cause));
    }
    EXPECT_EQ(snapshot(), before);
  }

  // Declared first because the paths below are built from it.
  TempDir dir_;
  fs::path legacy_;
  fs::path shared_;
  fs::path project_;
  workflows::TaskRevision revision_;
};

TEST_F(LegacyImport, CopiesOnceAndRecordsTheFingerprint) {
  auto resolved = resolve();
  ASSERT_TRUE(resolved) << resolved.error().full_message();
  EXPECT_EQ(*resolved, fs::canonical(shared_));
  {
    auto store = open_store(shared_);
    EXPECT_EQ(store.history(project_, revision_.task_id).value(), std::vector{revision_});
    auto imports = store.connection().prepare("SELECT source,fingerprint FROM workflow_imports").value();
    ASSERT_EQ(imports.step().value(), util::StepResult::Row);
    EXPECT_EQ(imports.column_text(0), fs::canonical(legacy_).string());
    // The fingerprint is a 256-bit digest written as 64 hex characters.
    EXPECT_EQ(imports.column_text(1).size(), 64u);
  }

  std::string before = snapshot();
  // The recorded fingerprint still matches, so a second resolve succeeds and writes nothing.
  ASSERT_TRUE(resolves());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(LegacyImport, ChangedLegacyStoreStopsEveryLaterResolve) {
  ASSERT_TRUE(resolves());
  legacy_exec("UPDATE task_revisions SET created_at=created_at+1");
  const std::string message = "Legacy task storage changed after migration: " +
                              (legacy_ / "tasks.sqlite3").string() +
                              ". Both stores were preserved; reconcile the legacy changes before continuing";
  expect_refused(message);
  // Repeated because a refusal must not record the new state as accepted; otherwise the second
  // call would pass.
  expect_refused(message);
}

TEST_F(LegacyImport, UnsupportedTableStopsBeforeAnyWrite) {
  legacy_exec("CREATE TABLE notes (id TEXT)");
  open_store(shared_);
  expect_refused("Legacy task database contains unsupported table notes; migration stopped without losing it");
  EXPECT_EQ(count(raw_connection(shared_), "tasks"), 0);
}

TEST_F(LegacyImport, ConflictingRowUndoesEveryTable) {
  // The task row itself is identical in the shared store (skipped); its
  // revision is not.
  {
    auto shared = open_store(shared_);
    auto& db = shared.connection();
    ASSERT_TRUE(db.exec("INSERT INTO tasks(id,workspace) VALUES('" + revision_.task_id + "','" +
                        project_.string() + "')"));
    // Same revision ID as in the legacy store but with created_at 0 and an empty config, so the
    // rows clash instead of counting as identical.
    ASSERT_TRUE(db.exec("INSERT INTO task_revisions(id,task_id,version,created_at,config) VALUES('" +
                        revision_.revision_id + "','" + revision_.task_id + "',1,0,'{}')"));
  }
  // This task has no counterpart in the shared store and would import cleanly by itself. The clash
  // in task_revisions must keep it out too, which is why tasks is expected to stay at 1 and not
  // reach 2.
  legacy_exec("INSERT INTO tasks(id,workspace) VALUES('second','elsewhere')");
  expect_refused(conflict_message("task_revisions", fs::canonical(legacy_)),
                 "UNIQUE constraint failed: task_revisions.");
  auto shared = raw_connection(shared_);
  EXPECT_EQ(count(shared, "tasks"), 1);
  EXPECT_EQ(count(shared, "workflow_imports"), 0);
}

TEST_F(LegacyImport, IdenticalRowsWithNullsAreSkipped) {
  // Leaves columns such as exit_code and finished_at NULL. In SQL, NULL = NULL is not true, so a
  // plain comparison would take this row for a conflict with its own copy.
  legacy_exec("INSERT INTO task_runs(id,revision_id,session_id,request,status,created_at) VALUES('r','" +
              revision_.revision_id + "','s','','launching',1)");
  ASSERT_TRUE(resolves());
  // Forget the import; the same rows again, NULLs included, are no conflict.
  ASSERT_TRUE(raw_connection(shared_).exec("DELETE FROM workflow_imports"));
  ASSERT_TRUE(resolves());
  EXPECT_EQ(count(raw_connection(shared_), "task_runs"), 1);
}

TEST_F(LegacyImport, ColumnsTheSharedStoreLacksAreUnsupported) {
  const char* alterations[] = {
      "ALTER TABLE tasks ADD COLUMN color TEXT",
      "ALTER TABLE tasks ADD COLUMN \"odd name\" TEXT",
      "ALTER TABLE tasks ADD COLUMN \"odd-name\" TEXT",
  };
  for (const char* alteration : alterations) {
    TempDir other;
    // Every round needs fresh folders, since an added column would otherwise still be there in the
    // next. Pointing the fixture's members at them makes the helpers follow.
    legacy_ = other / "legacy";
    shared_ = other / "shared";
    { open_store(legacy_).save(project_, std::nullopt, std::nullopt, sample_config()).value(); }
    legacy_exec(alteration);
    if (std::string(alteration).find("odd") != std::string::npos) {
      // The shared store has the odd column too: the name alone refuses it.
      auto shared = open_store(shared_);
      ASSERT_TRUE(shared.connection().exec(alteration));
    }
    expect_refused(conflict_message("tasks", fs::canonical(legacy_)), "Unsupported legacy schema");
  }
}

TEST_F(LegacyImport, RunnerLocksMustBeFree) {
  {
    // The lock is held as long as this object lives, so the block's end frees the legacy folder
    // for the second half.
    auto held = automations::service::lock(legacy_).value();
    expect_refused("Stop the legacy desktop automation runner before migrating its tasks");
  }
  open_store(shared_);
  auto held = automations::service::lock(shared_).value();
  // The helper's own resolve without candidates succeeds while this lock is held, so the shared
  // lock matters only when there is something to import.
  expect_refused("Stop the shared automation scheduler before importing legacy tasks");
  auto resolved = resolve_at(shared_, {legacy_});
  // The system's text for EAGAIN: the import tries the lock once and does not wait for it.
  EXPECT_EQ(resolved.error().root_message(), "Resource temporarily unavailable");
}

TEST_F(LegacyImport, GithubBackOffIsMergedAndWorktreesStayBehind) {
  const std::string kept = util::new_uuid_v4(), moved = util::new_uuid_v4(), none = util::new_uuid_v4();
  const fs::path root = fs::canonical(legacy_);
  // The second argument is the run's whole JSON record, not just a path.
  auto run_sql = [&](const std::string& id, const std::string& worktree) {
    return "INSERT INTO automation_runs(id,automation_id,workspace,status,created_at,owner,record) VALUES('" + id +
           "','a','w','exited',1,'o','" + worktree + "')";
  };
  legacy_exec("INSERT INTO automations(id,workspace,version,config,enabled,next_run_at) VALUES('a','w',1,'{}',1,0)");
  // Only this worktree lies under the legacy root, in the folder named after its run; the trailing
  // slash must not prevent the match. The next two runs have a worktree elsewhere and none at all.
  legacy_exec(run_sql(kept, "{\"worktree\":\"" + (root / "automation-worktrees" / kept).string() + "/\"}"));
  legacy_exec(run_sql(moved, "{\"worktree\":\"/elsewhere/" + moved + "\"}"));
  legacy_exec(run_sql(none, "{}"));
  legacy_exec("UPDATE automation_github_runtime SET not_before=500");
  {
    auto shared = open_store(shared_);
    // The shared store holds 300 and the legacy one 500. The import must leave 500, or the longer
    // back-off would be cut short.
    ASSERT_TRUE(shared.connection().exec("UPDATE automation_github_runtime SET not_before=300"));
  }
  ASSERT_TRUE(resolves());

  {
    auto shared = raw_connection(shared_);
    auto runtime = shared.prepare("SELECT not_before FROM automation_github_runtime").value();
    ASSERT_EQ(runtime.step().value(), util::StepResult::Row);
    EXPECT_EQ(runtime.column_int64(0), 500);
    EXPECT_EQ(count(shared, "automation_run_summaries"), 3);
    // All three runs are imported, but only the one with its worktree under the legacy root gets a
    // recorded artifact location.
    EXPECT_EQ(count(shared, "workflow_artifacts"), 1);
  }

  EXPECT_EQ(artifact_root(shared_, "automation", kept).value(), root);
  // Without a recorded location the shared folder is the answer. The record belongs to kind and ID
  // together, so the same ID asked for as a conversation falls back as well.
  EXPECT_EQ(artifact_root(shared_, "automation", moved).value(), fs::canonical(shared_));
  EXPECT_EQ(artifact_root(shared_, "conversation", kept).value(), fs::canonical(shared_));
  EXPECT_EQ(artifact_root(shared_, "task", kept).error().full_message(), "Unknown workflow artifact kind");
  // A malformed ID is an error, as an unknown kind is, and does not fall back to the shared
  // folder.
  EXPECT_FALSE(artifact_root(shared_, "automation", "not-a-uuid"));

  // The recorded root must still be where and what it was.
  fs::rename(legacy_, dir_ / "legacy-real");
  fs::create_directories(dir_ / "parent");
  // The old path now leads to the very same files, but through a link, and that alone makes the
  // lookup fail.
  fs::create_symlink(dir_ / "legacy-real", legacy_);
  EXPECT_EQ(artifact_root(shared_, "automation", kept).error().full_message(), "Imported artifact storage changed");
  // Removes just the link, so the recorded path no longer exists and the system's error comes
  // through.
  fs::remove(legacy_);
  EXPECT_EQ(artifact_root(shared_, "automation", kept).error().io_error()->os_code, ENOENT);
}

TEST_F(LegacyImport, ArtifactRootThatMovedUnderALinkedParent) {
  // Import from a legacy folder whose parent is later swapped for a link.
  fs::path real_parent = dir_ / "real";
  fs::create_directories(real_parent);
  fs::rename(legacy_, real_parent / "legacy");
  // Reassigned so that legacy_exec and resolve work on the new place.
  legacy_ = real_parent / "legacy";
  const std::string id = util::new_uuid_v4();
  legacy_exec("INSERT INTO conversations(id,workspace,turn,owner,status,updated_at,record,summary) VALUES('" + id +
              "','w',1,'o','done',1,'{\"worktree\":\"" +
              (fs::canonical(legacy_) / "conversation-worktrees" / id).string() + "\"}','')");
  ASSERT_TRUE(resolves());
  EXPECT_EQ(artifact_root(shared_, "conversation", id).value(), fs::canonical(legacy_));

  fs::rename(real_parent, dir_ / "moved");
  // Here the legacy folder itself is still a real directory and only its parent is a link. The
  // recorded path now resolves to moved/legacy, which differs from what was stored, hence "moved"
  // and not "changed".
  fs::create_symlink(dir_ / "moved", real_parent);
  EXPECT_EQ(artifact_root(shared_, "conversation", id).error().full_message(), "Imported artifact storage moved");
}

TEST(StoreLocation, CandidatesFollowTheEnvironment) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  fs::path legacy = dir / "data/dev.corvandel.terminal/tasks";
  EXPECT_EQ(legacy_default_directory(), legacy);
  std::string task_id;
  {
    auto store = open_store(legacy);
    task_id = store.save(dir / "p", std::nullopt, std::nullopt, sample_config()).value().task_id;
  }
  auto has_task = [&](const fs::path& store_dir) {
    return !open_store(store_dir).history(dir / "p", task_id).value().empty();
  };

  {
    ScopedEnv custom("CORVANDEL_HOME", (dir / "custom").string());
    EXPECT_EQ(shared_directory(), dir / "custom/tasks");
    // With a custom home the default legacy store is not picked up by itself; it has to be named,
    // as the next call does.
    EXPECT_EQ(resolve(std::nullopt).value(), dir / "custom/tasks");
    EXPECT_FALSE(has_task(dir / "custom/tasks"));
    // Named explicitly, the older store is imported into a custom home too.
    EXPECT_EQ(resolve(legacy).value(), dir / "custom/tasks");
    EXPECT_TRUE(has_task(dir / "custom/tasks"));
  }
  // Cleared explicitly, since a value from the surrounding environment would redirect the default.
  // Without it the home is .corvandel under HOME, and the default legacy store is imported
  // unasked.
  ScopedEnv unset("CORVANDEL_HOME", std::nullopt);
  EXPECT_EQ(resolve(std::nullopt).value(), dir / ".corvandel/tasks");
  EXPECT_TRUE(has_task(dir / ".corvandel/tasks"));
  EXPECT_EQ(count(raw_connection(dir / ".corvandel/tasks"), "workflow_artifacts"), 0);
}

TEST(StoreLocation, SkipsAbsentOrSelfCandidatesAndRefusesLinks) {
  TempDir dir;
  fs::path shared = dir / "shared";
  fs::create_directories(dir / "empty");
  // A missing folder, a folder without a database, the shared folder and a second spelling of it
  // are all passed over without an error. Importing the shared store into itself would show up as
  // a row in workflow_imports.
  auto resolved = resolve_at(shared, {dir / "missing", dir / "empty", shared, dir / "empty/../shared"});
  ASSERT_TRUE(resolved) << resolved.error().full_message();
  auto db = raw_connection(shared);
  EXPECT_EQ(count(db, "workflow_imports"), 0);
  EXPECT_EQ(count(db, "workflow_artifacts"), 0);

  { open_store(dir / "legacy"); }
  // The target is a valid store, so the link is the only reason for the refusal.
  fs::create_symlink(dir / "legacy", dir / "linked");
  resolved = resolve_at(shared, {dir / "linked"});
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().full_message(),
            "Legacy task storage must not be a symbolic link: " + (dir / "linked").string());

  // Creates a directory where the database file belongs. An absent database is skipped, but
  // something of the wrong type in its place is an error.
  fs::create_directories(dir / "odd/tasks.sqlite3");
  resolved = resolve_at(shared, {dir / "odd"});
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().full_message(),
            "Legacy task database must be a regular file: " + (dir / "odd/tasks.sqlite3").string());
}

TEST(Fingerprint, StreamOfTaggedValuesInTableOrder) {
  TempDir dir;
  auto db = util::Database::open(dir / "old.db").value();
  // Text, NULL, real, blob and integer values all occur, and the blob contains a zero byte.
  // Several tables of a full store are absent, which the fingerprint accepts.
  ASSERT_TRUE(db.exec("CREATE TABLE tasks (id TEXT PRIMARY KEY, workspace TEXT NOT NULL);"
                      "INSERT INTO tasks VALUES('a','b');"
                      "CREATE TABLE task_runs (x, y, z, w);"
                      "INSERT INTO task_runs VALUES(NULL, 1.5, X'00ff', -2);"
                      "CREATE TABLE workflow_scheduler (id INTEGER PRIMARY KEY, owner TEXT);"
                      "INSERT INTO workflow_scheduler VALUES(1,'ignored');"));
  // Pinned because imports store this digest: if the way it is computed changed, stores already
  // imported would be reported as changed after migration.
  EXPECT_EQ(fingerprint(db).value(), "4c1d89df64779f7918a61b195042709992889a9681bb9b7bed3ac6ffe52e8c55");
  // The scheduler table is left out of the digest, so a new owner there does not count as a change
  // to the tasks.
  ASSERT_TRUE(db.exec("UPDATE workflow_scheduler SET owner='still ignored'"));
  EXPECT_EQ(fingerprint(db).value(), "4c1d89df64779f7918a61b195042709992889a9681bb9b7bed3ac6ffe52e8c55");
  // The same bytes with another storage class are another store.
  ASSERT_TRUE(db.exec("UPDATE task_runs SET w='-2'"));
  EXPECT_NE(fingerprint(db).value(), "4c1d89df64779f7918a61b195042709992889a9681bb9b7bed3ac6ffe52e8c55");
}

}  // namespace
}  // namespace corvandel::workflow_storage
