/*
 * Opens task stores on real folders in a temporary directory and checks what ends up on disk:
 * modes, schema, rows, and the error text where an open is refused. A typical case prepares the
 * folder, lets an earlier handle close at the end of a scope, opens the store again and compares
 * the result. open_store serves where the open is expected to work, while WorkflowStore::open is
 * called directly where the Result itself matters. The last two tests cover ownership: the
 * scheduler's row in the database, and the automation runner's lock file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/util/fd.h"
#include "core/work/automations/service.h"
#include "core/work/workflows/scheduler.h"
#include "tests/core/work/workflows/fixture.h"

namespace corvandel::workflows::test {
namespace {

using corvandel::testing::TempDir;
using corvandel::testing::read_file;
using corvandel::testing::write_file;

// Uses lstat, so a symbolic link reports its own mode instead of its target's. The mask drops the
// file type and keeps the permission bits together with setuid, setgid and sticky, so a stray
// special bit also fails a comparison with 0700.
unsigned mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Reads names by rowid, which for a new database is the order of creation. The filter leaves out
// the indexes SQLite makes by itself for UNIQUE and PRIMARY KEY constraints, so the schema's named
// objects remain.
std::vector<std::string> schema_objects(util::Database& db) {
  auto stmt = db.prepare(
      "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY rowid");
  std::vector<std::string> names;
  while (stmt->step().value() == util::StepResult::Row) names.push_back(stmt->column_text(0));
  return names;
}

TEST(WorkflowStoreOpen, CreatesPrivateFolderFileAndEveryTableInOrder) {
  TempDir dir;
  // Neither "home" nor "tasks" exists yet, so the open has to create both levels, and both must
  // come out private.
  fs::path store_dir = dir / "home/tasks";
  auto store = open_store(store_dir);
  EXPECT_EQ(mode_of(dir / "home"), 0700u);
  EXPECT_EQ(mode_of(store_dir), 0700u);
  EXPECT_EQ(mode_of(store_dir / "tasks.sqlite3"), 0600u);

  // Tables, indexes and triggers share this one list and the comparison includes their order. An
  // object added to the schema has to be entered here at the place where it is created.
  const std::vector<std::string> expected = {
      "tasks", "task_revisions", "task_runs", "tasks_workspace", "runs_revision", "runs_created",
      "task_native_sessions",
      "automations", "automation_runs", "automations_due", "automation_runs_workspace",
      "automation_run_summaries", "automation_summary_insert", "automation_summary_update",
      "automation_single_active",
      "automation_github_polls", "automation_github_events", "automation_github_pending",
      "automation_github_runtime",
      "conversations", "conversations_workspace", "conversation_answers",
      "workflow_scheduler"};
  EXPECT_EQ(schema_objects(store.connection()), expected);
  // SQLite keeps this setting per connection and not in the file, so it has to be read through the
  // store's own connection.
  EXPECT_EQ(store.connection().pragma("foreign_keys").value(), "1");
  // This table starts with one row, which opening the store puts there.
  EXPECT_EQ(count(store.connection(), "automation_github_runtime"), 1);
}

// Every command opens the store: only one that has no summary triggers yet
// is looked through for runs without a summary; once the triggers are in
// the file, an open costs the same whatever the number of runs.
TEST(WorkflowStoreOpen, OnlyAStoreWithoutSummaryTriggersIsLookedThroughForRuns) {
  TempDir dir;
  fs::path store_dir = dir / "tasks";
  {
    auto store = open_store(store_dir);
    // Builds a run without a summary: the final DELETE removes whatever the insert trigger wrote
    // for r1, and the triggers themselves stay in place.
    ASSERT_TRUE(store.connection().exec(
        "INSERT INTO automations(id,workspace,version,config,enabled,next_run_at) VALUES('a','w',1,'{}',0,0);"
        "INSERT INTO automation_runs(id,automation_id,workspace,status,created_at,owner,record) "
        "VALUES('r1','a','w','exited',1,'o','{}');"
        "DELETE FROM automation_run_summaries;"));
  }
  { open_store(store_dir); }
  // Still zero after a reopen: with the triggers present, the open did not look for r1.
  EXPECT_EQ(count(raw_connection(store_dir), "automation_run_summaries"), 0);

  // Removing one of the two summary triggers is enough to make the next open go through the runs
  // again and write the summary for r1.
  ASSERT_TRUE(raw_connection(store_dir).exec("DROP TRIGGER automation_summary_insert"));
  { open_store(store_dir); }
  EXPECT_EQ(count(raw_connection(store_dir), "automation_run_summaries"), 1);
}

TEST(WorkflowStoreOpen, ReopeningKeepsRowsAndNarrowsWidenedModes) {
  TempDir dir;
  fs::path store_dir = dir / "tasks";
  // Declared outside the scope because the id is needed after the first handle has closed.
  std::string task_id;
  {
    auto store = open_store(store_dir);
    task_id = store.save(dir.path(), std::nullopt, std::nullopt, sample_config()).value().task_id;
  }
  ::chmod(store_dir.c_str(), 0755);
  ::chmod((store_dir / "tasks.sqlite3").c_str(), 0644);
  auto store = open_store(store_dir);
  EXPECT_EQ(mode_of(store_dir), 0700u);
  EXPECT_EQ(mode_of(store_dir / "tasks.sqlite3"), 0600u);
  // The single revision saved before the reopen is still there, so narrowing the modes did not
  // replace the database.
  ASSERT_EQ(store.history(dir.path(), task_id).value().size(), 1u);
}

TEST(WorkflowStoreOpen, RefusesLinksAndOddFilesWithoutTouchingTargets) {
  TempDir dir;
  // A valid database elsewhere, linked under the store's file name.
  fs::path elsewhere = dir / "elsewhere";
  { open_store(elsewhere); }
  ::chmod((elsewhere / "tasks.sqlite3").c_str(), 0644);
  // Taken after the store in "elsewhere" has closed, so a later difference can come only from the
  // refused opens.
  std::string before = read_file(elsewhere / "tasks.sqlite3");

  fs::path linked_file = dir / "linked-file";
  fs::create_directories(linked_file);
  fs::create_symlink(elsewhere / "tasks.sqlite3", linked_file / "tasks.sqlite3");
  auto opened = WorkflowStore::open(linked_file);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().full_message(), "Task storage unavailable (" + (linked_file / "tasks.sqlite3").string() +
                                               "): Task database must be a regular file");
  // An open that changed modes through the link would have narrowed the target from 0644 to 0600
  // before refusing it.
  EXPECT_EQ(mode_of(elsewhere / "tasks.sqlite3"), 0644u);
  EXPECT_EQ(read_file(elsewhere / "tasks.sqlite3"), before);

  // Here the folder is the link and the database inside it is a regular file. The message still
  // names the database path, but gives the folder as the reason.
  fs::create_symlink(elsewhere, dir / "linked-dir");
  opened = WorkflowStore::open(dir / "linked-dir");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().full_message(), "Task storage unavailable (" + (dir / "linked-dir/tasks.sqlite3").string() +
                                               "): Task storage must be a real directory");

  // Creates a directory under the database's own name, which is refused with the same text as a
  // link.
  fs::create_directories(dir / "dir-as-db/tasks.sqlite3");
  opened = WorkflowStore::open(dir / "dir-as-db");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().full_message(), "Task storage unavailable (" + (dir / "dir-as-db/tasks.sqlite3").string() +
                                               "): Task database must be a regular file");

  // A regular file stands where the folder should be. This failure carries the system's error
  // code, so the test checks EEXIST and not a message.
  write_file(dir / "plain-file", "x");
  opened = WorkflowStore::open(dir / "plain-file");
  ASSERT_FALSE(opened);
  ASSERT_NE(opened.error().io_error(), nullptr);
  EXPECT_EQ(opened.error().io_error()->os_code, EEXIST);
}

// Matches on the prefix alone, as the rest of the name is not fixed. Directory order is
// unspecified, so taking the first entry is meaningful when there is exactly one.
std::vector<fs::path> set_aside_files(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("tasks.sqlite3.corrupt-")) found.push_back(entry.path());
  }
  return found;
}

// A damaged store is kept byte for byte under another name and tasks start
// again in a new one; the next open finds the new one and sets nothing
// more aside.
TEST(WorkflowStoreOpen, ADamagedDatabaseIsSetAsideAndANewOneStarted) {
  TempDir dir;
  fs::path garbage = dir / "garbage";
  // 4096 bytes of 'x' do not begin with SQLite's file header, so the content is rejected as not
  // being a database.
  write_file(garbage / "tasks.sqlite3", std::string(4096, 'x'), 0600);
  std::vector<std::string> notices;
  // The sink holds a reference to the local notices vector. It stays set through the second open,
  // so that a repeated notice would be counted, and is removed before the vector goes away.
  util::set_notice_sink([&](const std::string& text) { notices.push_back(text); });
  {
    auto store = open_store(garbage);
    EXPECT_TRUE(store.list(dir.path()).value().empty());
    ASSERT_TRUE(store.save(dir.path(), std::nullopt, std::nullopt, sample_config()));
  }
  auto reopened = open_store(garbage);
  util::set_notice_sink(nullptr);
  EXPECT_EQ(reopened.list(dir.path()).value().size(), 1u);
  const std::vector<fs::path> aside = set_aside_files(garbage);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), std::string(4096, 'x'));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find((garbage / "tasks.sqlite3").string() + " could not be read (file is not a database)"),
            std::string::npos)
      << notices[0];

  // A real store cut short in the middle of its pages: set aside when its
  // schema no longer reads, else its failures name SQLite's damage; its
  // bytes are never changed.
  fs::path truncated = dir / "truncated";
  {
    auto store = open_store(truncated);
    TaskConfig config = sample_config();
    config.instructions = std::string(3000, 'i');
    // Forty tasks with 3000 bytes of instructions each make about 120,000 bytes of text, so the
    // file spans many pages and halving it cuts into stored data.
    for (int i = 0; i < 40; ++i) {
      config.name = "task " + std::to_string(i);
      ASSERT_TRUE(store.save(dir.path(), std::nullopt, std::nullopt, config));
    }
  }
  fs::path file = truncated / "tasks.sqlite3";
  fs::resize_file(file, fs::file_size(file) / 2);
  std::string cut = read_file(file);
  auto store = WorkflowStore::open(truncated);
  // Starts as a failure so that the checks below also work when the open itself fails and list is
  // not called.
  Result<std::vector<TaskRevision>> listed = fail("not opened");
  if (store) listed = store->list(dir.path());
  // Where the cut falls decides between two valid outcomes: the damage is reported and the file
  // stays in place, or the file is set aside and an empty store takes over.
  if (set_aside_files(truncated).empty()) {
    ASSERT_FALSE(store && listed) << "a truncated store must not read as healthy";
    // If the store opened, the damage showed up in list; otherwise the open's own error is the one
    // to examine.
    const Error& error = store ? listed.error() : store.error();
    EXPECT_TRUE(util::is_damaged_database(error)) << error.full_message();
    EXPECT_EQ(read_file(file), cut);
  } else {
    ASSERT_TRUE(listed) << listed.error().full_message();
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(read_file(set_aside_files(truncated)[0]), cut);
  }
}

TEST(WorkflowStoreOpen, NewerTaskTableIsLeftAloneAndItsRefusalWritesNothing) {
  TempDir dir;
  fs::path store_dir = dir / "tasks";
  fs::create_directories(store_dir);
  {
    auto db = util::Database::open(store_dir / "tasks.sqlite3").value();
    // The extra labels column is NOT NULL without a default, so an insert that does not name it
    // must fail.
    ASSERT_TRUE(db.exec("CREATE TABLE task_revisions (id TEXT PRIMARY KEY, task_id TEXT NOT NULL, "
                        "version INTEGER NOT NULL, created_at INTEGER NOT NULL, config TEXT NOT NULL, "
                        "labels TEXT NOT NULL, UNIQUE(task_id, version))"));
  }
  auto store = open_store(store_dir);
  auto saved = store.save(dir.path(), std::nullopt, std::nullopt, sample_config());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "NOT NULL constraint failed: task_revisions.labels");
  // The refused revision leaves no row in tasks either, so the save is undone as a whole.
  EXPECT_EQ(count(store.connection(), "tasks"), 0);
}

TEST(SchedulerRow, OwnerMustHoldTheRowExactly) {
  TempDir dir;
  auto store = open_store(dir / "tasks");
  util::Database& db = store.connection();
  const std::string owner_message(scheduler::kOwnerChanged);

  // A new store has no row: the owner message, not a database error.
  EXPECT_EQ(scheduler::require_owner(db, "a").error().full_message(), owner_message);

  ASSERT_TRUE(db.exec("INSERT INTO workflow_scheduler(id,owner) VALUES(1,'')"));
  EXPECT_EQ(scheduler::require_owner(db, "").error().full_message(), owner_message);

  // A row with id 1 already exists, so the owner is replaced through the conflict clause; a plain
  // INSERT would fail.
  ASSERT_TRUE(db.exec("INSERT INTO workflow_scheduler(id,owner) VALUES(1,'a') "
                      "ON CONFLICT(id) DO UPDATE SET owner=excluded.owner"));
  EXPECT_TRUE(scheduler::require_owner(db, "a"));
  // Owners are compared with regard to case: "a" holds the row and "A" is refused.
  EXPECT_FALSE(scheduler::require_owner(db, "A"));

  // Another owner's release changes nothing and still succeeds.
  EXPECT_TRUE(store.deactivate_scheduler("b"));
  EXPECT_TRUE(scheduler::require_owner(db, "a"));

  EXPECT_TRUE(store.deactivate_scheduler("a"));
  EXPECT_EQ(scheduler::require_owner(db, "a").error().full_message(), owner_message);
  // Releasing takes ownership away but keeps the row itself.
  EXPECT_EQ(count(db, "workflow_scheduler"), 1);
}

TEST(RunnerLock, ExclusiveAndOnlyOnRegularFiles) {
  TempDir dir;
  // The first lock stays held while the second is tried from the same process. A lock kind that
  // belongs to the whole process, such as a classic fcntl record lock, would let the second
  // through.
  auto held = automations::service::lock(dir.path());
  ASSERT_TRUE(held) << held.error().full_message();
  EXPECT_EQ(mode_of(dir / "automation-runner.lock"), 0600u);
  auto second = automations::service::lock(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Another Corvandel process owns the automation runner");

  fs::create_directories(dir / "odd");
  ASSERT_EQ(::mkfifo((dir / "odd/automation-runner.lock").c_str(), 0600), 0);
  // With a reader present, opening the FIFO for writing succeeds.
  auto reader = util::open_fd((dir / "odd/automation-runner.lock").c_str(), O_RDONLY | O_NONBLOCK).value();
  // Since the open for writing can succeed here, the refusal has to come from a check of the file
  // type.
  auto fifo = automations::service::lock(dir / "odd");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "Runner lock must be a regular file");
}

}  // namespace
}  // namespace corvandel::workflows::test
