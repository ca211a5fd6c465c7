// Task worktree records: their JSON text, their rows in the workflow store,
// and the checkouts they stand for, on real repositories.
#include "core/workspace/task_worktrees/task_worktrees.h"

#include <gtest/gtest.h>

#include "core/base/source_control/source_control.h"
#include "core/base/util/sqlite.h"
#include "core/base/util/uuid.h"
#include "core/terminal/daemon/descriptions.h"
#include "core/work/workflows/workflows.h"
#include "tests/support/git_fixture.h"

namespace corvandel::task_worktrees {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::git_in;
using corvandel::testing::GitRepo;
using corvandel::testing::TempDir;

// Takes the value out of a Result, or throws with the full error text, so a failed setup step ends
// the test with its cause. Throwing also works inside helpers that return a value, where the
// ASSERT macros cannot be used because they expand to a plain return.
template <class T>
T value_of(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().full_message());
  return std::move(*result);
}

// A record as it looks before its checkout exists: the revision id, worktree and error are unset
// and the source revision id is an empty string. That difference shows in the JSON, where unset
// fields become null and the empty string stays "".
TaskWorktree sample() {
  TaskWorktree record;
  record.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  record.workspace = "/work/project";
  record.request = "Fix the \"flaky\" test";
  record.branch = "corvandel/chat/0f8fad5b";
  record.base_head = std::string(40, 'a');
  record.status = "preparing";
  record.created_at = 1500;
  return record;
}

TEST(TaskWorktreeRecord, WrittenWithEveryKeyInOrderAndReadBack) {
  TaskWorktree fresh = sample();
  // Comparing the whole text fixes the key order and the escaping, and shows that unset fields are
  // written as null rather than left out.
  EXPECT_EQ(value_of(record_text(fresh)),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","workspace":"/work/project","sourceRevisionId":"",)"
            R"("revisionId":null,"request":"Fix the \"flaky\" test","worktree":null,"branch":"corvandel/chat/0f8fad5b",)"
            R"("baseHead":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","status":"preparing","error":null,"createdAt":1500})");
  EXPECT_EQ(value_of(read_record(value_of(record_text(fresh)))), fresh);
  // Sets the three optional fields as well, so the round trip is checked both with nulls and with
  // values.
  TaskWorktree full = fresh;
  full.revision_id = "r1";
  full.worktree = "/store/chat-worktrees/x";
  full.status = "failed";
  full.error = "could not: because";
  EXPECT_EQ(value_of(read_record(value_of(record_text(full)))), full);

  // The byte 0xff cannot occur in UTF-8, so this path has no JSON form. Writing the record must
  // return an error, not a record that names a different folder.
  TaskWorktree bad_path = fresh;
  bad_path.worktree = fs::path("/store/\xff");
  EXPECT_FALSE(record_text(bad_path));
}

TEST(TaskWorktreeRecord, ReadingIsStrictAboutWhatItNeeds) {
  // Left without its closing brace so that each case can append more keys or text. The keys come
  // in a different order from the one the writer uses, which the reader must accept.
  const std::string minimal =
      R"({"createdAt":7,"status":"someday","baseHead":"b","branch":"c","request":"r","sourceRevisionId":"",)"
      R"("workspace":"/w","id":"i")";
  auto read = read_record(minimal + "}");
  ASSERT_TRUE(read) << read.error().message();
  // The three optional keys are missing from the text altogether, which reads the same as null.
  EXPECT_EQ(read->revision_id, std::nullopt);
  EXPECT_EQ(read->worktree, std::nullopt);
  EXPECT_EQ(read->error, std::nullopt);
  // The status is kept as found: a word that no other test here uses still reads back.
  EXPECT_EQ(read->status, "someday");
  EXPECT_TRUE(read_record(minimal + R"(,"extra":{"x":1}})")) << "unknown keys are ignored";
  // In order: createdAt missing, createdAt given twice, createdAt as a string, negative, with a
  // fraction, then text after the closing brace and an array in place of an object. A key given
  // twice is refused even though many JSON parsers would quietly keep the last value.
  const std::vector<std::string> refused = {
      R"({"status":"s","baseHead":"b","branch":"c","request":"r","sourceRevisionId":"","workspace":"/w","id":"i"})",
      minimal + R"(,"createdAt":8})",
      R"({"createdAt":"7"})",
      R"({"createdAt":-1,"status":"s","baseHead":"b","branch":"c","request":"r","sourceRevisionId":"","workspace":"/w","id":"i"})",
      R"({"createdAt":1.5,"status":"s","baseHead":"b","branch":"c","request":"r","sourceRevisionId":"","workspace":"/w","id":"i"})",
      minimal + "} x",
      "[]",
  };
  for (const std::string& text : refused) EXPECT_FALSE(read_record(text)) << text;
}

TEST(RepositoryIdentity, SharedByLinkedWorktreesNotByClones) {
  GitRepo repo;
  // A linked worktree has a small .git file that points back into the main repository, while a
  // clone has a complete .git folder of its own. Identity has to follow the shared folder, not the
  // folder that was opened.
  repo.git({"worktree", "add", "-q", "-b", "linked", (repo.dir() / "linked").string()});
  git_in(repo.dir().path(), {"clone", "-q", repo.root().string(), (repo.dir() / "clone").string()});
  // Opens the repository from the given folder, as a caller would, and returns the identity as a
  // path that can be compared directly.
  auto identity = [](const fs::path& folder) {
    return value_of(repository_identity(value_of(source_control::Repository::open(folder))));
  };
  EXPECT_EQ(identity(repo.root()), repo.root() / ".git") << "git prints the relative \".git\" here";
  EXPECT_EQ(identity(repo.dir() / "linked"), repo.root() / ".git");
  EXPECT_NE(identity(repo.dir() / "clone"), repo.root() / ".git");
}

// A project with one commit, a workflow store and the folder for checkouts.
struct Project {
  // Members are built in this order and destroyed in reverse. The store and the storage path are
  // both derived from home, so home has to be declared before them, and the store closes before
  // home goes away.
  GitRepo repo;
  TempDir home;
  workflows::WorkflowStore store = value_of(workflows::WorkflowStore::open(home / "tasks"));
  fs::path storage = home / "tasks" / "chat-worktrees";

  // Goes through the real preparation on the fixture repository and throws if it fails, so tests
  // that start from a ready checkout need no checks of their own.
  TaskWorktree prepare(std::string_view request = "a task") {
    return value_of(prepare_chat_worktree(store, repo.root(), request, storage));
  }
  // Returns the statuses in the order the triggers saved them; rowid grows with each insert into a
  // table that nothing is deleted from.
  std::vector<std::string> statuses_seen() {
    std::vector<std::string> seen;
    auto rows = value_of(store.connection().prepare("SELECT status FROM seen ORDER BY rowid"));
    while (value_of(rows.step()) == util::StepResult::Row) seen.push_back(rows.column_text(0));
    return seen;
  }
  // Every status the table is given, in order.
  void watch_statuses() {
    // A trigger can be created only on a table that exists, so the store is used once through a
    // listing before the SQL below names task_worktrees.
    value_of(task_worktrees(store, repo.root()));
    // The triggers see states that are overwritten before prepare returns, which reading the row
    // afterwards could not show. A failed ASSERT here leaves this helper but not the test that
    // called it.
    ASSERT_TRUE(store.connection().exec(
        "CREATE TABLE seen(status TEXT);"
        "CREATE TRIGGER seen_insert AFTER INSERT ON task_worktrees BEGIN INSERT INTO seen VALUES(new.status); END;"
        "CREATE TRIGGER seen_update AFTER UPDATE ON task_worktrees BEGIN INSERT INTO seen VALUES(new.status); END;"));
  }
};

TEST(PrepareChatWorktree, RecordsPreparingThenReadyOnANewBranch) {
  Project setup;
  // Has to come before the preparation, because the triggers record nothing that happened earlier.
  setup.watch_statuses();
  // 8192 bytes is the longest request accepted; the next test shows that 8193 is refused.
  TaskWorktree record = setup.prepare(std::string(8192, 'r'));
  EXPECT_EQ(setup.statuses_seen(), (std::vector<std::string>{"preparing", "ready"}));
  EXPECT_TRUE(util::is_uuid(record.id));
  // The branch takes the first eight characters of the id, so an id that starts 0f8fad5b-d9cb
  // gives corvandel/chat/0f8fad5b.
  EXPECT_EQ(record.branch, "corvandel/chat/" + record.id.substr(0, 8));
  EXPECT_EQ(record.base_head, setup.repo.head());
  EXPECT_EQ(record.workspace, setup.repo.root());
  EXPECT_EQ(record.source_revision_id, "");
  EXPECT_EQ(record.revision_id, std::nullopt);
  EXPECT_EQ(record.status, "ready");
  ASSERT_TRUE(record.worktree);
  // The recorded path is the resolved one, so the storage folder is resolved too before comparing.
  // Otherwise a temporary directory reached through a link would fail the test.
  EXPECT_EQ(record.worktree->parent_path(), fs::canonical(setup.storage));
  EXPECT_EQ(git_in(*record.worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), record.branch);
  EXPECT_EQ(value_of(retained(record)), *record.worktree);
  // Reading the row back gives a record equal to the returned one, so the caller holds what was
  // stored, including the final status.
  EXPECT_EQ(value_of(task_worktree(setup.store, setup.repo.root(), record.id)), record);
}

TEST(PrepareChatWorktree, RefusalsStoreNothingAndFailuresStoreTheirCause) {
  Project setup;
  // One request is a byte too long and the other holds a NUL. The explicit length 3 is needed
  // because building the string from the literal alone would stop at the NUL and give just "a".
  for (const std::string& request : {std::string(8193, 'r'), std::string("a\0b", 3)}) {
    auto refused = prepare_chat_worktree(setup.store, setup.repo.root(), request, setup.storage);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Run request is limited to 8192 bytes without NUL");
  }
  fs::path empty = setup.home / "empty";
  fs::create_directories(empty);
  git_in(empty, {"init", "-q"});
  // A new repository has no commit, so there is nothing to record as the starting commit or to
  // branch from.
  EXPECT_FALSE(prepare_chat_worktree(setup.store, empty, "r", setup.storage)) << "no HEAD commit";
  // Both refusals come before a row is written, so neither project lists anything.
  EXPECT_TRUE(value_of(task_worktrees(setup.store, setup.repo.root())).empty());
  EXPECT_TRUE(value_of(task_worktrees(setup.store, empty)).empty());

  fs::create_directories(setup.home / "real");
  fs::create_directory_symlink(setup.home / "real", setup.home / "linked");
  // The request and repository are fine here, and the storage folder is a link. This is found
  // after the row was stored, so the row stays and carries the failure.
  auto failed = prepare_chat_worktree(setup.store, setup.repo.root(), "r", setup.home / "linked");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Worktree storage must be a real directory");
  auto listed = value_of(task_worktrees(setup.store, setup.repo.root()));
  // Exactly one row: the failed attempt, with nothing left from the refusals above.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].status, "failed");
  EXPECT_EQ(listed[0].error, "Worktree storage must be a real directory");
  EXPECT_EQ(listed[0].worktree, std::nullopt);
  // A failed record has no worktree path, so the check stops with its own message before looking
  // at the disk.
  auto again = retained(listed[0]);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Worktree setup did not create a checkout");
}

TEST(TaskWorktreeRows, FoundFromEitherFolderListedNewestFirst) {
  Project setup;
  TaskWorktree first = setup.prepare("first");
  TaskWorktree second = setup.prepare("second");
  // A task can be found from its own checkout as well as from the project root, and both give the
  // same record.
  EXPECT_EQ(value_of(task_worktree(setup.store, *first.worktree, first.id)), first);
  auto elsewhere = task_worktree(setup.store, setup.home.path(), first.id);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "Isolated task is unavailable in this project");
  // The second checkout belongs to the same repository, but that is not enough: the folder must be
  // the project root or the checkout of the task asked for.
  EXPECT_FALSE(task_worktree(setup.store, *second.worktree, first.id)) << "another checkout";
  auto listed = value_of(task_worktrees(setup.store, setup.repo.root()));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, second.id);
  EXPECT_EQ(listed[1].id, first.id);
  EXPECT_TRUE(value_of(is_open_task_worktree(setup.store, *first.worktree)));
  EXPECT_FALSE(value_of(is_open_task_worktree(setup.store, setup.home.path())));

  TaskWorktree archived = value_of(archive_task_worktree(setup.store, setup.repo.root(), first.id, {}));
  EXPECT_EQ(archived.status, "archived");
  EXPECT_EQ(value_of(task_worktrees(setup.store, setup.repo.root())).size(), 2u) << "archived ones are listed";
  // Archiving removed the folder. It is made again so that the answer below comes from the
  // archived status and not from a missing path.
  fs::create_directories(*first.worktree);
  EXPECT_FALSE(value_of(is_open_task_worktree(setup.store, *first.worktree)));

  // Written straight into the record column, since the store's own functions would not produce
  // broken JSON.
  ASSERT_TRUE(setup.store.connection().exec(
      "UPDATE task_worktrees SET record='{not json' WHERE id='" + first.id + "'"));
  // The listing fails as a whole, so a damaged row is noticed instead of silently missing from the
  // result. The second task is still intact at this point.
  EXPECT_FALSE(task_worktrees(setup.store, setup.repo.root())) << "one bad record fails the listing";
}

TEST(Retained, ChecksTheCheckoutIsStillTheRecordedOne) {
  struct Case {
    std::string name;
    // Changes the checkout or its repository behind the store's back; the record itself stays as
    // it was, so the mismatch can be found only by looking at the disk.
    std::function<void(Project&, const TaskWorktree&)> change;
    std::string error;
  };
  const std::string changed = "Worktree is locked or its branch changed";
  // Each case breaks one thing the record relies on. A detached HEAD, a different branch and a
  // lock share one message, while a moved location and a foreign repository have their own.
  const std::vector<Case> cases = {
      {"detached", [](Project&, const TaskWorktree& r) { git_in(*r.worktree, {"switch", "-q", "--detach"}); }, changed},
      {"other branch", [](Project&, const TaskWorktree& r) { git_in(*r.worktree, {"switch", "-q", "-c", "other"}); },
       changed},
      {"locked", [](Project& s, const TaskWorktree& r) { s.repo.git({"worktree", "lock", r.worktree->string()}); },
       changed},
      {"replaced by a link",
       [](Project& s, const TaskWorktree& r) {
         // The checkout stays whole and can still be reached through the old path, but that path
         // is now a link. Following it without checking would accept a folder that is no longer at
         // the recorded place.
         fs::rename(*r.worktree, s.home / "moved");
         fs::create_directory_symlink(s.home / "moved", *r.worktree);
       },
       "Worktree location changed"},
      {"replaced by a clone",
       [](Project& s, const TaskWorktree& r) {
         // The old checkout has to go first, because the clone needs the same path. The path and
         // the branch name then match the record, so only the repository identity can tell the two
         // apart.
         s.repo.git({"worktree", "remove", r.worktree->string()});
         git_in(s.home.path(), {"clone", "-q", "-b", "main", s.repo.root().string(), r.worktree->string()});
         git_in(*r.worktree, {"switch", "-q", "-c", r.branch});
       },
       "Worktree repository identity changed"},
      {"removed by hand", [](Project& s, const TaskWorktree& r) { s.repo.git({"worktree", "remove", r.worktree->string()}); },
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    // A new project for each case, so that a lock or a moved folder from one case cannot affect
    // the next.
    Project setup;
    TaskWorktree record = setup.prepare();
    c.change(setup, record);
    auto checked = retained(record);
    ASSERT_FALSE(checked) << c.name;
    // Looks for part of the full message, because the text for a missing folder comes from the
    // system and may be wrapped in further context.
    EXPECT_TRUE(checked.error().full_message().find(c.error) != std::string::npos)
        << c.name << ": " << checked.error().full_message();
  }
}

TEST(Changes, ReportsStatusAndDiffSinceTheStart) {
  Project setup;
  TaskWorktree record = setup.prepare();
  corvandel::testing::write_file(*record.worktree / "tracked.txt", "changed\n");
  corvandel::testing::write_file(*record.worktree / "new.txt", "n\n");
  const std::string report = value_of(changes(record));
  EXPECT_TRUE(report.starts_with("Branch: " + record.branch + "\nStarting commit: " + record.base_head +
                                 "\n\nCurrent checkout status:\n M tracked.txt\n?? new.txt\n\n"
                                 "Changes since task preparation (including local commits and tracked working "
                                 "changes):\ndiff --git"))
      << report;
  // The content of the tracked change is in the diff. The untracked file appears by name in the
  // status, and the closing text says where its contents can be seen.
  EXPECT_NE(report.find("+changed"), std::string::npos);
  EXPECT_TRUE(report.ends_with("\n\nUntracked file contents can be inspected from the project files. Commit, push and "
                               "draft PR publication require their separate explicit actions."));
  // The first value is one character short. The second has the full length but starts with x,
  // which is not a hex digit. Both must be refused with the fixed message.
  for (const std::string& base : {record.base_head.substr(1), "x" + record.base_head.substr(1)}) {
    TaskWorktree bad = record;
    bad.base_head = base;
    auto refused = changes(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Recorded starting commit is invalid");
  }
}

TEST(CommitStaged, CommitsOnlyWhatIsStagedAndCatchesHooksThatChangeIt) {
  Project setup;
  TaskWorktree record = setup.prepare();
  const fs::path& checkout = *record.worktree;
  // Opens the repository again on each call, so the revision reflects the index and HEAD at that
  // moment. One kept from before a git add would be stale.
  auto revision = [&] { return value_of(source_control::Repository::open(checkout)).status()->revision; };
  // With nothing staged the call succeeds and returns false, and HEAD stays where it was. A caller
  // must therefore tell false from an error.
  EXPECT_FALSE(value_of(commit_staged(checkout, "nothing", revision())));
  EXPECT_EQ(git_in(checkout, {"rev-parse", "HEAD"}), record.base_head);

  corvandel::testing::write_file(checkout / "a.txt", "a\n");
  git_in(checkout, {"add", "a.txt"});
  // A revision that does not match the staged state is refused. a.txt stays staged, which is why
  // the next call can commit it.
  auto stale = commit_staged(checkout, "stale", "0000000000000000");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "The staged changes or HEAD changed since review. Refresh and review the commit again");
  EXPECT_TRUE(value_of(commit_staged(checkout, "add a", revision())));
  EXPECT_EQ(git_in(checkout, {"log", "-1", "--format=%s"}), "add a");

  // Hooks live in the main repository's .git folder and also run for commits in linked worktrees.
  // This one stages an extra file while the commit is being made, after the revision was compared.
  corvandel::testing::write_script(setup.repo.root() / ".git" / "hooks" / "pre-commit",
                        "echo sneaked > sneaked.txt && git add sneaked.txt\n");
  corvandel::testing::write_file(checkout / "b.txt", "b\n");
  git_in(checkout, {"add", "b.txt"});
  // The commit has already been made when the change is noticed, so this error does not mean that
  // nothing happened. Calling again would not undo it.
  auto hooked = commit_staged(checkout, "add b", revision());
  ASSERT_FALSE(hooked);
  EXPECT_EQ(hooked.error().message(),
            "a commit hook changed the verified index; review the preserved commit and worktree before publishing");
  EXPECT_EQ(git_in(checkout, {"log", "-1", "--format=%s"}), "add b") << "the commit stays";
}

TEST(HasLeftovers, IgnoredFilesCount) {
  Project setup;
  TaskWorktree record = setup.prepare();
  EXPECT_FALSE(value_of(has_leftovers(*record.worktree)));
  // The exclude file in the main .git folder applies to linked worktrees too, so build.log is
  // ignored in the checkout without changing a tracked file.
  corvandel::testing::write_file(setup.repo.root() / ".git" / "info" / "exclude", "*.log\n");
  corvandel::testing::write_file(*record.worktree / "build.log", "x\n");
  // A plain git status would show nothing here. Ignored files still count because archiving
  // removes the folder, and they would be lost with it.
  EXPECT_TRUE(value_of(has_leftovers(*record.worktree)));
}

// Builds a session with a new id in the given folder and leaves its other fields at their
// defaults.
daemon::SessionInfo session_in(const fs::path& cwd, daemon::SessionState state) {
  daemon::SessionInfo info;
  info.id = util::new_uuid_v4();
  info.cwd = cwd;
  info.state = std::move(state);
  return info;
}

TEST(ArchiveTaskWorktree, RefusesWhileSomethingUsesOrHoldsTheCheckout) {
  // The obstacles are put up one at a time and cleared before the next, so each refusal has a
  // single possible cause and the last call succeeds on the same record.
  Project setup;
  TaskWorktree record = setup.prepare();
  const fs::path checkout = *record.worktree;
  const std::string owned =
      "A live or interrupted session still owns this worktree. Stop/resolve its sessions and close its project window "
      "before archiving";
  using State = daemon::SessionState;
  for (const State& state : {State{State::Pending{}}, State{State::Running{}}, State{State::Interrupted{"lost"}}}) {
    // The extra "." spells the same folder differently. Comparing plain text with the recorded
    // path would miss this session.
    std::vector<daemon::SessionInfo> sessions = {session_in(checkout / ".", state)};
    auto refused = archive_task_worktree(setup.store, setup.repo.root(), record.id, sessions);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), owned);
  }

  util::Database& db = setup.store.connection();
  // The workspace column names another folder, so this conversation can be matched only through
  // the worktree path inside its JSON record.
  ASSERT_TRUE(db.exec("INSERT INTO conversations(id,workspace,turn,owner,status,updated_at,record,summary) VALUES"
                      "('c1','/elsewhere',1,'o','queued',0,json_object('worktree','" + checkout.string() + "'),'')"));
  auto conversation = archive_task_worktree(setup.store, setup.repo.root(), record.id, {});
  ASSERT_FALSE(conversation);
  EXPECT_EQ(conversation.error().message(), "A conversation or automation still uses this worktree");
  // A completed conversation no longer holds the checkout, although its record still names it.
  ASSERT_TRUE(db.exec("UPDATE conversations SET status='completed'"));
  // The run below names an automation that has no row, which an enforced foreign key would reject.
  ASSERT_TRUE(db.exec("PRAGMA foreign_keys=OFF"));
  // Here the checkout is in the workspace column and the JSON record is empty, so this is a
  // different match from the conversation's.
  ASSERT_TRUE(db.exec("INSERT INTO automation_runs(id,automation_id,workspace,status,created_at,owner,record) VALUES"
                      "('r1','a1','" + checkout.string() + "','running',0,'o','{}')"));
  auto run = archive_task_worktree(setup.store, setup.repo.root(), record.id, {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "A conversation or automation still uses this worktree");
  ASSERT_TRUE(db.exec("UPDATE automation_runs SET status='succeeded'"));

  corvandel::testing::write_file(checkout / "left.txt", "x\n");
  auto leftovers = archive_task_worktree(setup.store, setup.repo.root(), record.id, {});
  ASSERT_FALSE(leftovers);
  EXPECT_EQ(leftovers.error().message(),
            "Worktree has changes, untracked files or ignored files. Preserve or remove them explicitly before archiving");
  fs::remove(checkout / "left.txt");

  // Sessions that stopped, exited or failed may still name the checkout as their folder without
  // blocking the archive.
  std::vector<daemon::SessionInfo> ended = {session_in(checkout, State{State::Stopped{}}),
                                            session_in(checkout, State{State::Exited{0}}),
                                            session_in(checkout, State{State::Failed{"no"}})};
  TaskWorktree archived = value_of(archive_task_worktree(setup.store, setup.repo.root(), record.id, ended));
  EXPECT_EQ(archived.status, "archived");
  EXPECT_EQ(archived.error, std::nullopt);
  // The record keeps the path after the folder is gone, so it still says where the checkout was.
  EXPECT_EQ(archived.worktree, record.worktree);
  EXPECT_FALSE(fs::exists(checkout));
  // Two leading spaces mean that the branch is not checked out anywhere. Git would print a plus
  // sign if the linked worktree were still registered.
  EXPECT_EQ(setup.repo.git({"branch", "--list", record.branch}), "  " + record.branch) << "the branch stays";
  EXPECT_EQ(retained(archived).error().message(), "This task worktree is archived; its branch was retained");
  auto twice = archive_task_worktree(setup.store, setup.repo.root(), record.id, {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "This task worktree is already archived");
}

}  // namespace
}  // namespace corvandel::task_worktrees
