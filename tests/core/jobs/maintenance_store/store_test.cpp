/*
 * Runs the maintenance claim store against real SQLite files in temporary folders. Tests usually
 * open the store through open_ok, put rows in with raw SQL through insert_claim and
 * insert_attempt, call the store's functions, and compare the returned records or the rows that
 * column_texts reads back. The insert helpers and key_of agree on repository 12, kDigest and
 * policy-1, so a change to one must be made in the others. Where a test needs a file the store did
 * not make, prepare_database or a plain file write puts it there first. The lock test also starts
 * a second program, since POSIX file locks do not conflict within one process.
 */
#include "core/jobs/maintenance_store/maintenance_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/base/util/fd.h"
#include "core/base/util/process.h"
#include "tests/support/test_support.h"

namespace corvandel::automations::maintenance_store {
namespace {

using corvandel::testing::mode_of;

namespace fs = std::filesystem;

// Has the form checked_key asks of a digest, 64 lowercase hex digits; the tests need the form
// alone, so nothing is hashed.
const std::string kDigest(64, 'a');
// Differs from kDigest so that a read which mixed up the issue digest and the evidence digest
// would fail the comparison.
const std::string kOtherDigest(64, 'b');
const std::string kSha(40, 'c');
// Shared tail of two messages: tests put "Policy version" or "Worker ID" in front. The upper bound
// of 80 is why the refused names below have 81 characters.
const std::string kWorkerRule = " must contain 1–80 ASCII letters, digits, dots, underscores or hyphens";
const std::string kPrivateFile = "Maintenance claim database must be a private regular file";
const std::string kRealDirectory = "Maintenance claim storage must be a real directory";

// The first-version tables as an earlier installation may have left them:
// without the commit column and without the checks that keep stored
// values in range.
constexpr const char* kUncheckedTables = R"(
CREATE TABLE maintenance_claims (
  repository_id INTEGER NOT NULL, issue_number INTEGER NOT NULL, admitted_issue_digest TEXT NOT NULL,
  policy_version TEXT NOT NULL, worker_id TEXT NOT NULL, claimed_at_ms INTEGER NOT NULL,
  PRIMARY KEY (repository_id, issue_number, admitted_issue_digest, policy_version));
CREATE TABLE maintenance_attempts (
  repository_id INTEGER NOT NULL, issue_number INTEGER NOT NULL, admitted_issue_digest TEXT NOT NULL,
  policy_version TEXT NOT NULL, attempt_number INTEGER NOT NULL, policy_revision TEXT NOT NULL,
  publish_intent TEXT NOT NULL, head_sha TEXT NOT NULL, evidence_digest TEXT NOT NULL, result TEXT NOT NULL,
  PRIMARY KEY (repository_id, issue_number, admitted_issue_digest, policy_version, attempt_number));
)";

// Builds the key of a row written by insert_claim or insert_attempt with the same issue and
// digest; the fixed repository and policy must stay equal to the literals in their SQL.
ClaimKey key_of(std::uint64_t issue, const std::string& digest = kDigest) {
  return ClaimKey{12, issue, digest, "policy-1"};
}

// Throws instead of using ASSERT_TRUE, which returns without a value and so cannot stand in a
// function that returns one. GoogleTest reports the exception as a failure of the running test.
util::Database open_ok(const fs::path& folder) {
  auto db = open_private_connection(folder);
  if (!db) throw std::runtime_error(db.error().full_message());
  return std::move(*db);
}

// A database written elsewhere, before this program opens it.
void prepare_database(const fs::path& folder, const char* sql) {
  // SQLite creates a missing database file but not a missing folder. The open below bypasses
  // open_private_connection, so the store neither sets modes nor adds its tables before sql runs.
  fs::create_directories(folder);
  auto db = util::Database::open(folder / std::string(kDatabaseName));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(sql)) << sql;
}

// A failed ASSERT_TRUE leaves just this helper, not the test that called it, so later lines of the
// test still run after a refused statement.
void exec(util::Database& db, const std::string& sql) {
  auto done = db.exec(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().full_message();
}

// Naming the columns lets the same statement work on tables with and without commit_sha; where the
// column exists, it takes its default of an empty text.
void insert_claim(util::Database& db, std::int64_t issue, std::int64_t claimed_at, const std::string& worker = "w1",
                  const std::string& digest = kDigest) {
  exec(db, "INSERT INTO maintenance_claims (repository_id, issue_number, admitted_issue_digest, policy_version, "
           "worker_id, claimed_at_ms) VALUES (12, " + std::to_string(issue) + ", '" + digest + "', 'policy-1', '" +
               worker + "', " + std::to_string(claimed_at) + ")");
}

// Gives values without column names, so their order must follow the ten columns of
// maintenance_attempts. In tables the store made, the foreign key means the claim has to be
// inserted first.
void insert_attempt(util::Database& db, std::int64_t issue, std::int64_t number, const std::string& result,
                    const std::string& intent = "none") {
  exec(db, "INSERT INTO maintenance_attempts VALUES (12, " + std::to_string(issue) + ", '" + kDigest +
               "', 'policy-1', " + std::to_string(number) + ", 'rev-1', '" + intent + "', '" + kSha + "', '" +
               kOtherDigest + "', '" + result + "')");
}

// Turns each row into one string with "|" between the fields, so a whole result compares against a
// short list. Rows keep the query's order, so a query that can return several needs an order the
// test can rely on. A statement that does not prepare is recorded as a failure and gives an empty
// list.
std::vector<std::string> column_texts(util::Database& db, const std::string& sql) {
  std::vector<std::string> out;
  auto rows = db.prepare(sql);
  EXPECT_TRUE(rows) << sql;
  while (rows && rows->step().value() == util::StepResult::Row) {
    std::string line;
    for (int i = 0; i < rows->column_count(); ++i) {
      // Writes NULL out as a word because an empty text would otherwise look the same: a row
      // holding 1 and NULL gives "1|NULL", one holding 1 and an empty text gives "1|".
      line += (i ? "|" : "") + (rows->column_is_null(i) ? std::string("NULL") : rows->column_text(i));
    }
    out.push_back(line);
  }
  return out;
}

TEST(MaintenanceStoreOpen, CreatesAPrivateFolderAndFileWithTheFirstVersionTables) {
  corvandel::testing::TempDir dir;
  const fs::path folder = dir / "home/maintenance-claims";
  auto db = open_ok(folder);
  // Neither "home" nor the folder inside it existed before the open, so the parent the store had
  // to create must be private as well.
  EXPECT_EQ(mode_of(dir / "home"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / std::string(kDatabaseName)), 0600u);

  // name|type|notnull|default|pk, as the maintenance runs that share the file expect.
  EXPECT_EQ(column_texts(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('maintenance_claim_meta')"),
            (std::vector<std::string>{"id|INTEGER|0|NULL|1", "schema_version|INTEGER|1|NULL|0"}));
  // The last field is the column's place in the primary key, counted from 1, or 0 outside it; the
  // four key columns therefore end in 1 to 4. The default of commit_sha appears as SQL text, two
  // quote characters, not as an empty field.
  EXPECT_EQ(column_texts(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('maintenance_claims')"),
            (std::vector<std::string>{"repository_id|INTEGER|1|NULL|1", "issue_number|INTEGER|1|NULL|2",
                                      "admitted_issue_digest|TEXT|1|NULL|3", "policy_version|TEXT|1|NULL|4",
                                      "worker_id|TEXT|1|NULL|0", "claimed_at_ms|INTEGER|1|NULL|0",
                                      "commit_sha|TEXT|1|''|0"}));
  EXPECT_EQ(column_texts(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('maintenance_attempts')"),
            (std::vector<std::string>{"repository_id|INTEGER|1|NULL|1", "issue_number|INTEGER|1|NULL|2",
                                      "admitted_issue_digest|TEXT|1|NULL|3", "policy_version|TEXT|1|NULL|4",
                                      "attempt_number|INTEGER|1|NULL|5", "policy_revision|TEXT|1|NULL|0",
                                      "publish_intent|TEXT|1|NULL|0", "head_sha|TEXT|1|NULL|0",
                                      "evidence_digest|TEXT|1|NULL|0", "result|TEXT|1|NULL|0"}));
  // SQLite reports one row per column of a composite foreign key, and seq numbers them within it,
  // which fixes the order of the four rows.
  EXPECT_EQ(column_texts(db, "SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM "
                             "pragma_foreign_key_list('maintenance_attempts') ORDER BY seq"),
            (std::vector<std::string>{"maintenance_claims|repository_id|repository_id|NO ACTION|NO ACTION",
                                      "maintenance_claims|issue_number|issue_number|NO ACTION|NO ACTION",
                                      "maintenance_claims|admitted_issue_digest|admitted_issue_digest|NO ACTION|NO ACTION",
                                      "maintenance_claims|policy_version|policy_version|NO ACTION|NO ACTION"}));
  // Only the primary keys' own indexes.
  EXPECT_EQ(column_texts(db, "SELECT count(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"),
            (std::vector<std::string>{"0"}));
  EXPECT_EQ(column_texts(db, "SELECT id, schema_version FROM maintenance_claim_meta"),
            (std::vector<std::string>{"1|1"}));
  // SQLite keeps both settings per connection, not in the file, so every open has to apply them
  // again. The value 2 for synchronous is FULL.
  EXPECT_EQ(*db.pragma("foreign_keys"), "1");
  EXPECT_EQ(*db.pragma("synchronous"), "2");
  EXPECT_TRUE(read_all_claims(db)->empty());

  // Foreign keys hold: an attempt needs its claim; the checks hold too.
  EXPECT_FALSE(db.exec("INSERT INTO maintenance_attempts VALUES (12, 1, '" + kDigest + "', 'policy-1', 1, 'r', "
                       "'none', '" + kSha + "', '" + kDigest + "', 'failed')"));
  // Here the last of the seven values, the commit, is at fault: "short" is neither empty nor 40
  // characters long like kSha.
  EXPECT_FALSE(db.exec("INSERT INTO maintenance_claims VALUES (12, 1, '" + kDigest + "', 'p', 'w', 5, 'short')"));
}

TEST(MaintenanceStoreOpen, TightensTheModesOfAnExistingFolderAndFile) {
  corvandel::testing::TempDir dir;
  const fs::path folder = dir / "claims";
  { auto first = open_ok(folder); }
  // The first connection is closed by now. Loosening the modes by hand makes the second open meet
  // an existing folder and file that others could read, which it must tighten and not merely
  // accept.
  fs::permissions(folder, fs::perms(0755));
  fs::permissions(folder / std::string(kDatabaseName), fs::perms(0644));
  auto again = open_ok(folder);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / std::string(kDatabaseName)), 0600u);
}

// Each refusal leaves whatever the link or second name points at untouched.
TEST(MaintenanceStoreOpen, RefusesLinksSharedFilesAndOtherOwners) {
  // One obstacle and the refusal it must cause. prepare gets the temporary folder and the store
  // folder's path, which does not exist yet, so each case decides what stands there. When os_error
  // is set it is compared and message is ignored.
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir, const fs::path& folder)> prepare;
    std::string message;  // empty: the operating system's error
    int os_error = 0;
  };
  std::vector<Case> cases = {
      {"linked folder",
       [](const fs::path& dir, const fs::path& folder) {
         fs::create_directory(dir / "elsewhere", dir);
         // Sets the mode outright because the two-path create_directory copies the attributes of
         // dir. The check after the loop relies on 0755: an open that followed the link and
         // tightened the folder would leave 0700.
         fs::permissions(dir / "elsewhere", fs::perms(0755));
         fs::create_directory_symlink(dir / "elsewhere", folder);
       },
       kRealDirectory},
      {"linked database",
       [](const fs::path& dir, const fs::path& folder) {
         fs::create_directory(folder);
         // An empty file with mode 0644 shows both kinds of interference later: a size above 0 if
         // SQLite wrote through the link, another mode if the store tightened it.
         corvandel::testing::write_file(dir / "target.sqlite3", "", 0644);
         fs::create_symlink(dir / "target.sqlite3", folder / std::string(kDatabaseName));
       },
       "", ELOOP},
      {"dangling link as database",
       [](const fs::path& dir, const fs::path& folder) {
         fs::create_directory(folder);
         // Nothing exists at the target, so an open that followed the link and could create files
         // would make a database outside the folder. ELOOP is what open gives for a symbolic link
         // under O_NOFOLLOW.
         fs::create_symlink(dir / "missing.sqlite3", folder / std::string(kDatabaseName));
       },
       "", ELOOP},
      {"second hard link",
       [](const fs::path& dir, const fs::path& folder) {
         fs::create_directory(folder);
         corvandel::testing::write_file(folder / std::string(kDatabaseName), "", 0600);
         // The file is otherwise acceptable, regular and with mode 0600, so the link count of 2 is
         // the one thing left to refuse.
         fs::create_hard_link(folder / std::string(kDatabaseName), dir / "second-name");
       },
       kPrivateFile},
      {"named pipe as database",
       [](const fs::path&, const fs::path& folder) {
         fs::create_directory(folder);
         // Opening a pipe can wait for a process at the other end, so a store that did so before
         // looking at the file type might hang here instead of failing.
         ASSERT_EQ(::mkfifo((folder / std::string(kDatabaseName)).c_str(), 0600), 0);
       },
       kPrivateFile},
      {"file in place of the folder",
       [](const fs::path&, const fs::path& folder) { corvandel::testing::write_file(folder, "x"); }, "", EEXIST},
  };
  // Giving a file to another user needs root, so this case joins the list just for such runs. It
  // goes at the end, which keeps the positions used after the loop valid.
  if (::geteuid() == 0) {
    cases.push_back({"database of another owner",
                     [](const fs::path&, const fs::path& folder) {
                       fs::create_directory(folder);
                       corvandel::testing::write_file(folder / std::string(kDatabaseName), "", 0600);
                       ASSERT_EQ(::chown((folder / std::string(kDatabaseName)).c_str(), 65534, 65534), 0);
                     },
                     kPrivateFile});
  }
  // Every case gets its own temporary folder, so what one prepare leaves behind cannot cause the
  // next refusal.
  for (const Case& c : cases) {
    corvandel::testing::TempDir dir;
    const fs::path folder = dir / "maintenance-claims";
    c.prepare(dir.path(), folder);
    auto db = open_private_connection(folder);
    ASSERT_FALSE(db) << c.what;
    if (c.os_error != 0) {
      // Stops the test before the next line would dereference a null io_error. The error number is
      // compared because the system's message text varies by platform.
      ASSERT_NE(db.error().io_error(), nullptr) << c.what << ": " << db.error().full_message();
      EXPECT_EQ(db.error().io_error()->os_code, c.os_error) << c.what << ": " << db.error().full_message();
    } else {
      EXPECT_EQ(db.error().full_message(), c.message) << c.what;
    }
  }
  // Neither link's target is written into or loosened.
  corvandel::testing::TempDir first;
  // Picks cases by position: 0 is the linked folder and 1 the linked database. Reordering the list
  // above means changing these indexes too.
  cases[0].prepare(first.path(), first / "maintenance-claims");
  ASSERT_FALSE(open_private_connection(first / "maintenance-claims"));
  EXPECT_EQ(mode_of(first / "elsewhere"), 0755u);
  EXPECT_TRUE(fs::is_empty(first / "elsewhere"));
  corvandel::testing::TempDir second;
  cases[1].prepare(second.path(), second / "maintenance-claims");
  ASSERT_FALSE(open_private_connection(second / "maintenance-claims"));
  EXPECT_EQ(mode_of(second / "target.sqlite3"), 0644u);
  EXPECT_EQ(fs::file_size(second / "target.sqlite3"), 0u);
}

// What the other process (claims_writer_main.cpp) got when it tried to
// commit to the database without waiting.
std::string other_process_commit(const fs::path& database) {
  // The macro holds the path of the helper program and has to be defined by the build.
  util::Command command(CORVANDEL_MAINTENANCE_CLAIMS_WRITER);
  command.arg(database.string()).stdout_mode(util::Stdio::Piped);
  util::Child child = util::spawn(command).value();
  // Reads until the child closes its output and waits for it afterwards; waiting first could block
  // for good if a child filled the pipe.
  std::string said = util::read_all(child.stdout_pipe().get()).value();
  // The helper exits with 0 both for "committed" and for "locked out", so another code means it
  // could not run its attempt at all. The caller compares the text.
  EXPECT_EQ(util::exit_code(child.wait().value()), 0) << said;
  return said;
}

// Every tool call, and the thread that fails a run's job, opens the store
// while another call's connection may be mid-transaction; POSIX drops all
// of a process's locks on a file when any descriptor of it closes. The
// second open waits out SQLite's busy time behind the transaction and
// gives up, and the other process must still find the database locked.
TEST(MaintenanceStoreOpen, OpeningAgainKeepsTheLocksOfATransactionUnderWay) {
  corvandel::testing::TempDir dir;
  const fs::path folder = dir / "claims";
  const fs::path database = folder / std::string(kDatabaseName);
  auto writer = open_private_connection(folder);
  ASSERT_TRUE(writer) << writer.error().full_message();
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE; PRAGMA user_version = 3;"));
  // Shows that the other process notices the lock before a second open happens; without this the
  // same answer below would prove little.
  ASSERT_EQ(other_process_commit(database), "locked out\n");

  (void)open_private_connection(folder);  // another call, while the transaction is under way
  // The result above was discarded, so that connection and its descriptors are already closed. Had
  // the closing released this process's locks, the helper would now print "committed".
  EXPECT_EQ(other_process_commit(database), "locked out\n");

  ASSERT_TRUE(writer->exec("COMMIT;"));
  // With the transaction over the same helper succeeds, so the earlier answers came from the lock
  // and not from a database it could never write.
  EXPECT_EQ(other_process_commit(database), "committed\n");
}

TEST(MaintenanceStoreOpen, AddsTheCommitColumnOnceToAnOlderClaimsTable) {
  corvandel::testing::TempDir dir;
  const fs::path folder = dir / "claims";
  prepare_database(folder, kUncheckedTables);
  {
    // A plain open again, so both rows are stored while the table still lacks commit_sha.
    auto db = util::Database::open(folder / std::string(kDatabaseName));
    insert_claim(*db, 1, 100);
    insert_claim(*db, 2, 200);
  }
  { auto first = open_ok(folder); }
  // The second open finds the column in place. Adding it again would be an error in SQLite, so the
  // store has to look before it alters the table.
  auto db = open_ok(folder);
  EXPECT_EQ(column_texts(db, "SELECT count(*) FROM pragma_table_info('maintenance_claims') WHERE name='commit_sha'"),
            (std::vector<std::string>{"1"}));
  auto claims = read_all_claims(db);
  ASSERT_TRUE(claims) << claims.error().full_message();
  ASSERT_EQ(claims->size(), 2u);
  EXPECT_EQ((*claims)[0].commit_sha, "");
  EXPECT_EQ((*claims)[1].commit_sha, "");
}

TEST(MaintenanceStoreOpen, RefusesASchemaVersionOtherThanOne) {
  corvandel::testing::TempDir dir;
  // Only the version table is written, with version 2 in row 1, the row a fresh store fills with
  // 1. The open itself must fail, not a later read.
  prepare_database(dir / "claims",
                   "CREATE TABLE maintenance_claim_meta (id INTEGER PRIMARY KEY, schema_version INTEGER NOT NULL);"
                   "INSERT INTO maintenance_claim_meta VALUES (1, 2);");
  auto db = open_private_connection(dir / "claims");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().full_message(), "Unsupported maintenance claim schema");
}

// What is not a sound database fails with SQLite's own error and stays as
// it was: nothing is replaced or repaired.
TEST(MaintenanceStoreOpen, LeavesAFileThatIsNotADatabaseOrIsTruncatedAsItWas) {
  corvandel::testing::TempDir dir;
  const fs::path text_folder = dir / "text";
  // Text of 4096 bytes has no SQLite header, which gives SQLITE_NOTADB.
  corvandel::testing::write_file(text_folder / std::string(kDatabaseName), std::string(4096, 'x'), 0600);

  const fs::path cut_folder = dir / "cut";
  {
    auto db = open_ok(cut_folder);
    // Four hundred rows spread over many pages, so after the cut the header is still sound but
    // pages it counts on are gone. The scope closes the connection before the file is shortened.
    for (int issue = 1; issue <= 400; ++issue) insert_claim(db, issue, issue);
  }
  const fs::path cut_file = cut_folder / std::string(kDatabaseName);
  fs::resize_file(cut_file, fs::file_size(cut_file) / 2);

  for (const auto& [folder, expected] : {std::pair{text_folder, SQLITE_NOTADB}, std::pair{cut_folder, SQLITE_CORRUPT}}) {
    const fs::path file = folder / std::string(kDatabaseName);
    const std::string before = corvandel::testing::read_file(file);
    auto db = open_private_connection(folder);
    // SQLite may notice the damage at the open or not until the first read, so either error is
    // taken as the result and must meet the same checks.
    Result<std::vector<MaintenanceClaim>> claims = db ? read_all_claims(*db) : fail(db.error());
    ASSERT_FALSE(claims) << folder;
    ASSERT_NE(claims.error().find<util::SqliteError>(), nullptr) << claims.error().full_message();
    // Compares the primary code because SQLite can report corruption under several extended codes.
    EXPECT_EQ(claims.error().find<util::SqliteError>()->primary(), expected) << claims.error().full_message();
    EXPECT_EQ(corvandel::testing::read_file(file), before) << folder;
    EXPECT_EQ(fs::directory_iterator(folder)->path().filename(), kDatabaseName);
  }
}

TEST(MaintenanceStoreKeys, CheckedKeyNamesTheFirstBrokenRule) {
  // 2^63 is the first value a signed 64-bit SQLite integer cannot hold. One less,
  // 9223372036854775807, is accepted below for both numbers.
  const std::uint64_t too_big = std::uint64_t{1} << 63;
  struct Case {
    ClaimKey key;
    std::string expected;
  } cases[] = {
      {{12, 34, kDigest, "policy-1"}, "ok"},
      {{too_big - 1, too_big - 1, kDigest, "p"}, "ok"},
      {{0, 0, "bad", ""}, "Repository ID must be positive"},
      {{too_big, 34, kDigest, "p"}, "Repository ID must fit in SQLite: out of range integral type conversion attempted"},
      {{12, 0, kDigest, "p"}, "Issue number must be positive"},
      {{12, too_big, kDigest, "p"}, "Issue number must fit in SQLite: out of range integral type conversion attempted"},
      {{12, 34, std::string(63, 'a') + "A", "p"}, "Issue digest must be lowercase SHA-256"},
      {{12, 34, std::string(63, 'a'), "p"}, "Issue digest must be lowercase SHA-256"},
      {{12, 34, std::string(63, 'a') + "g", "p"}, "Issue digest must be lowercase SHA-256"},
      {{12, 34, kDigest, ""}, "Policy version" + kWorkerRule},
      {{12, 34, kDigest, std::string(81, 'p')}, "Policy version" + kWorkerRule},
      {{12, 34, kDigest, "policy 1"}, "Policy version" + kWorkerRule},
  };
  // The third case breaks all four rules and must be told of the repository, so the checks run in
  // the order repository, issue, digest, policy version. The digest cases cover an uppercase
  // letter, a length of 63 and a letter beyond f.
  for (const Case& c : cases) {
    auto checked = checked_key(c.key);
    EXPECT_EQ(checked ? "ok" : checked.error().full_message(), c.expected) << c.key.repository_id << ":"
                                                                           << c.key.issue_number;
  }
  EXPECT_EQ(*checked_worker("job-0a1b"), "job-0a1b");
  EXPECT_EQ(checked_worker(std::string(81, 'w')).error().full_message(), "Worker ID" + kWorkerRule);
}

TEST(MaintenanceStoreClaims, ReadsClaimsOldestFirstAndAttemptsInOrder) {
  corvandel::testing::TempDir dir;
  auto db = open_ok(dir / "claims");
  // Claims and attempts both go in out of order, so the expected order has to come from the
  // store's queries and not from insertion.
  insert_claim(db, 2, 2000, "w2");
  insert_claim(db, 1, 1000, "w1");
  exec(db, "UPDATE maintenance_claims SET commit_sha='" + kSha + "' WHERE issue_number=2");
  insert_attempt(db, 1, 2, "failed", "requested");
  insert_attempt(db, 1, 1, "uncertain");
  auto claims = read_all_claims(db);
  ASSERT_TRUE(claims) << claims.error().full_message();
  EXPECT_EQ(*claims, (std::vector<MaintenanceClaim>{{key_of(1), "w1", 1000, ""}, {key_of(2), "w2", 2000, kSha}}));

  auto attempts = read_attempts(db, key_of(1));
  ASSERT_TRUE(attempts) << attempts.error().full_message();
  // The stored intent becomes a flag: "none" reads as false and "requested" as true.
  EXPECT_EQ(*attempts, (std::vector<AttemptRecord>{{1, "rev-1", false, kSha, kOtherDigest, AttemptResult::Uncertain},
                                                   {2, "rev-1", true, kSha, kOtherDigest, AttemptResult::Failed}}));
  EXPECT_TRUE(read_attempts(db, key_of(2))->empty());

  // The key's numbers are checked before any query runs.
  exec(db, "PRAGMA foreign_keys=OFF; DROP TABLE maintenance_attempts");
  // With the attempts table gone, a query would end in SQLite's error about a missing table.
  // Getting the message about the key instead shows that the key was checked first.
  ClaimKey zero = key_of(1);
  zero.repository_id = 0;
  EXPECT_EQ(read_attempts(db, zero).error().full_message(), "Repository ID must be positive");
}

// Stored values outside their sets fail the whole read; only tables
// written elsewhere without the checks can hold them.
TEST(MaintenanceStoreClaims, RefusesStoredValuesOutsideTheirSets) {
  struct Case {
    const char* what;
    std::string sql;
    bool claims;  // read_all_claims, else read_attempts of issue 1
    std::string expected;
  };
  // Fixes the four key values of issue 1; each case appends the remaining six, starting with the
  // attempt number.
  const std::string attempt = "INSERT INTO maintenance_attempts VALUES (12, 1, '" + kDigest + "', 'policy-1', ";
  // 4294967296 is one more than an unsigned 32-bit number holds. "soon" stays text in an INTEGER
  // column because SQLite converts just what looks like a number, and index 5 counts from 0, which
  // makes it claimed_at_ms.
  const Case cases[] = {
      {"negative repository id", "UPDATE maintenance_claims SET repository_id=-12", true,
       "Stored repository ID is invalid: out of range integral type conversion attempted"},
      {"negative issue number", "UPDATE maintenance_claims SET issue_number=-1 WHERE issue_number=2", true,
       "Stored issue number is invalid: out of range integral type conversion attempted"},
      {"text as a time", "UPDATE maintenance_claims SET claimed_at_ms='soon'", true,
       "Invalid column type Text at index: 5"},
      {"attempt number 2^32", attempt + "4294967296, 'r', 'none', 's', 'd', 'failed')", false,
       "Stored attempt number is invalid: out of range integral type conversion attempted"},
      {"negative attempt number", attempt + "-1, 'r', 'none', 's', 'd', 'failed')", false,
       "Stored attempt number is invalid: out of range integral type conversion attempted"},
      {"unknown intent", attempt + "1, 'r', 'maybe', 's', 'd', 'failed')", false,
       "Stored publication intent is not a local flag"},
      {"unknown result", attempt + "1, 'r', 'none', 's', 'd', 'lost')", false,
       "Stored attempt result is not a known state"},
  };
  for (const Case& c : cases) {
    corvandel::testing::TempDir dir;
    prepare_database(dir / "claims", kUncheckedTables);
    // Opening adds the commit column but leaves the old tables without range checks, which is what
    // lets the statement in c.sql store its bad value.
    auto db = open_ok(dir / "claims");
    insert_claim(db, 1, 1000);
    insert_claim(db, 2, 2000);
    exec(db, c.sql);
    if (c.claims) {
      auto claims = read_all_claims(db);
      ASSERT_FALSE(claims) << c.what;
      EXPECT_EQ(claims.error().full_message(), c.expected) << c.what;
    } else {
      auto attempts = read_attempts(db, key_of(1));
      ASSERT_FALSE(attempts) << c.what;
      EXPECT_EQ(attempts.error().full_message(), c.expected) << c.what;
    }
  }
}

TEST(MaintenanceStoreClaims, ReassignIsACompareAndSetOnTheWorker) {
  corvandel::testing::TempDir dir;
  auto db = open_ok(dir / "claims");
  insert_claim(db, 1, 1000, "w1");
  // Reads the stored worker directly, so each step checks the row as well as the returned value.
  const auto worker = [&] { return column_texts(db, "SELECT worker_id FROM maintenance_claims"); };

  // A worker that does not match is an ordinary false, not an error, and leaves the row alone.
  EXPECT_FALSE(*reassign_claim(db, key_of(1), "someone-else", "job-1"));
  EXPECT_EQ(worker(), std::vector<std::string>{"w1"});
  EXPECT_EQ(reassign_claim(db, key_of(1), "w1", std::string(81, 'j')).error().full_message(), "Worker ID" + kWorkerRule);
  EXPECT_EQ(worker(), std::vector<std::string>{"w1"});
  EXPECT_EQ(reassign_claim(db, key_of(1, "A" + std::string(63, 'a')), "w1", "job-1").error().full_message(),
            "Issue digest must be lowercase SHA-256");

  EXPECT_TRUE(*reassign_claim(db, key_of(1), "w1", "job-1"));
  EXPECT_EQ(worker(), std::vector<std::string>{"job-1"});
  // Repeats the call with the old holder. The row now says job-1, so of two callers that both saw
  // w1 the later one gets false and cannot take the claim over.
  EXPECT_FALSE(*reassign_claim(db, key_of(1), "w1", "job-2"));
  EXPECT_EQ(worker(), std::vector<std::string>{"job-1"});
}

TEST(MaintenanceStoreClaims, FailUncertainAttemptsClosesOnlyThatClaimsOpenAttempts) {
  corvandel::testing::TempDir dir;
  auto db = open_ok(dir / "claims");
  insert_claim(db, 1, 1000);
  insert_claim(db, 2, 2000);
  insert_attempt(db, 1, 1, "succeeded");
  insert_attempt(db, 1, 2, "uncertain");
  insert_attempt(db, 1, 3, "failed");
  insert_attempt(db, 1, 4, "uncertain");
  // Another claim's open attempt, there to show that the update is limited to the given key.
  insert_attempt(db, 2, 1, "uncertain");

  // Returns the number of attempts changed: 2 and 4 of issue 1. Attempts that had already
  // succeeded or failed are not counted or rewritten.
  EXPECT_EQ(*fail_uncertain_attempts(db, key_of(1)), 2u);
  EXPECT_EQ(column_texts(db, "SELECT issue_number, attempt_number, result FROM maintenance_attempts "
                             "ORDER BY issue_number, attempt_number"),
            (std::vector<std::string>{"1|1|succeeded", "1|2|failed", "1|3|failed", "1|4|failed", "2|1|uncertain"}));
  EXPECT_EQ(*fail_uncertain_attempts(db, key_of(1)), 0u);
  // Issue 9 has no claim at all, which counts as nothing to close and not as an error.
  EXPECT_EQ(*fail_uncertain_attempts(db, key_of(9)), 0u);
  EXPECT_EQ(fail_uncertain_attempts(db, ClaimKey{12, 0, kDigest, "policy-1"}).error().full_message(),
            "Issue number must be positive");
}

}  // namespace
}  // namespace corvandel::automations::maintenance_store
