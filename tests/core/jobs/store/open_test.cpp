/*
 * Opens job stores on prepared home folders and checks what is on disk afterwards. The tests set
 * the stage with raw SQL or file operations, open the store, and then query the database directly
 * instead of asking the store. Opening is expected to create or complete the schema, to import
 * existing maintenance claims once when the store is new, and to refuse files or versions it
 * cannot use, leaving their content as it was. Where a test goes on to inspect or alter the
 * database, the store sits in a block of its own so that it is closed first.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/jobs/store/store.h"
#include "tests/core/jobs/store/store_fixture.h"

namespace corvandel::jobs::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::StoreHome;
namespace fs = std::filesystem;

// The prefix picks out the tables, indexes and trigger of the job store. The maintenance tables
// and the indexes SQLite makes by itself have other prefixes and stay out of the list.
constexpr const char* kJobStoreObjects = "SELECT name FROM sqlite_master WHERE name LIKE 'job%' ORDER BY name";

// Throws on failure because the fatal ASSERT macros cannot be used in a function that returns a
// value; GoogleTest reports the exception as a failure of the running test.
JobStore open_ok(const StoreHome& home) {
  auto store = JobStore::open(home.home());
  if (!store) throw std::runtime_error(store.error().full_message());
  return std::move(*store);
}

// A success gives a word that matches no expected message, so an opening that should have been
// refused shows up as a readable mismatch.
std::string open_error(const StoreHome& home) {
  auto store = JobStore::open(home.home());
  return store ? "opened" : store.error().full_message();
}

// Gives one line per column: name, type, NOT NULL flag, default and place in the primary key,
// counted from 1, with 0 for columns outside it. The line "tenant_id|TEXT|1|'local'|0" is a
// required text column that defaults to local and is not part of the key.
std::vector<std::string> columns(const StoreHome& home, const std::string& table) {
  return home.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')");
}

TEST(JobStoreOpen, NewHomeGetsEveryTableIndexAndTriggerColumnForColumn) {
  StoreHome home;
  { JobStore store = open_ok(home); }
  // The folder must be 0700 and the database 0600, so that other users can neither list nor read
  // them.
  EXPECT_EQ(fs::status(home.folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(home.database()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_THAT(columns(home, "job_store_meta"), ElementsAre("id|INTEGER|0|NULL|1", "schema_version|INTEGER|1|NULL|0"));
  // job_id shows 0 for NOT NULL although it is the primary key, because SQLite does not imply NOT
  // NULL for a text key. The order of the columns is part of the check.
  EXPECT_THAT(
      columns(home, "jobs"),
      ElementsAre("job_id|TEXT|0|NULL|1", "tenant_id|TEXT|1|'local'|0", "owner|TEXT|1|NULL|0",
                  "repository_id|INTEGER|1|NULL|0", "repository|TEXT|1|NULL|0", "issue_number|INTEGER|1|NULL|0",
                  "natural_key|TEXT|0|NULL|0", "issue_revision_digest|TEXT|0|NULL|0", "policy_revision|TEXT|0|NULL|0",
                  "state|TEXT|1|NULL|0", "current_provider|TEXT|0|NULL|0", "branch|TEXT|0|NULL|0",
                  "base_sha|TEXT|0|NULL|0", "head_sha|TEXT|0|NULL|0", "evidence_ref|TEXT|0|NULL|0",
                  "evidence_sha256|TEXT|0|NULL|0", "pr_url|TEXT|0|NULL|0", "failure_category|TEXT|0|NULL|0",
                  "failure_detail|TEXT|0|NULL|0", "attempt_number|INTEGER|1|0|0", "handoff_count|INTEGER|1|0|0",
                  "cancel_requested_at_ms|INTEGER|0|NULL|0", "cancel_requested_by|TEXT|0|NULL|0",
                  "lease_owner|TEXT|0|NULL|0", "lease_expires_at_ms|INTEGER|0|NULL|0", "deadline_ms|INTEGER|0|NULL|0",
                  "created_at_ms|INTEGER|1|NULL|0", "updated_at_ms|INTEGER|1|NULL|0", "outcome_json|TEXT|0|NULL|0"));
  // The key covers tenant and idempotency key together, so two tenants may use the same key.
  EXPECT_THAT(columns(home, "job_idempotency"), ElementsAre("tenant_id|TEXT|1|NULL|1", "idempotency_key|TEXT|1|NULL|2",
                                                            "job_id|TEXT|1|NULL|0", "created_at_ms|INTEGER|1|NULL|0"));
  EXPECT_THAT(
      columns(home, "job_events"),
      ElementsAre("job_id|TEXT|1|NULL|1", "seq|INTEGER|1|NULL|2", "at_ms|INTEGER|1|NULL|0", "kind|TEXT|1|NULL|0",
                  "from_state|TEXT|0|NULL|0", "to_state|TEXT|0|NULL|0", "actor|TEXT|1|NULL|0", "detail|TEXT|1|''|0"));
  // A row stands for one turn of one attempt, hence the key of three columns.
  EXPECT_THAT(columns(home, "job_attempts"),
              ElementsAre("job_id|TEXT|1|NULL|1", "attempt_number|INTEGER|1|NULL|2", "turn|INTEGER|1|NULL|3",
                          "provider|TEXT|1|NULL|0", "cli_version|TEXT|0|NULL|0", "session_ref|TEXT|0|NULL|0",
                          "started_at_ms|INTEGER|1|NULL|0", "finished_at_ms|INTEGER|0|NULL|0", "outcome|TEXT|1|NULL|0",
                          "failure_category|TEXT|0|NULL|0", "detail|TEXT|1|''|0", "provider_outcome|TEXT|0|NULL|0",
                          "resets_at_ms|INTEGER|0|NULL|0"));
  EXPECT_THAT(columns(home, "job_provider_orders"),
              ElementsAre("job_id|TEXT|0|NULL|1", "providers|TEXT|1|NULL|0", "updated_at_ms|INTEGER|1|NULL|0"));
  EXPECT_THAT(
      columns(home, "job_prs"),
      ElementsAre("repository_id|INTEGER|1|NULL|1", "branch|TEXT|1|NULL|2", "tenant_id|TEXT|1|NULL|0",
                  "url|TEXT|1|NULL|0", "head_sha|TEXT|1|NULL|0", "first_job_id|TEXT|1|NULL|0",
                  "last_job_id|TEXT|1|NULL|0", "created_at_ms|INTEGER|1|NULL|0", "updated_at_ms|INTEGER|1|NULL|0"));

  // Index name, unique, partial, then the key columns with their order.
  EXPECT_THAT(home.rows("SELECT il.name, il.\"unique\", il.partial, group_concat(ii.name || "
                        "CASE ii.desc WHEN 1 THEN ' DESC' ELSE '' END, ', ') FROM pragma_index_list('jobs') il, "
                        "pragma_index_xinfo(il.name) ii WHERE ii.key = 1 AND il.origin = 'c' "
                        "GROUP BY il.name ORDER BY il.name"),
              ElementsAre("jobs_natural_key|1|1|tenant_id, natural_key",
                          "jobs_tenant_created|0|0|tenant_id, created_at_ms DESC, job_id DESC",
                          "jobs_tenant_issue|0|0|tenant_id, repository, issue_number"));
  // The partial flag above says that there is a condition but not which one. With this condition,
  // jobs without a natural key do not come under the unique rule.
  EXPECT_THAT(home.rows("SELECT sql FROM sqlite_master WHERE name = 'jobs_natural_key'"),
              ElementsAre(::testing::HasSubstr("WHERE natural_key IS NOT NULL")));
  EXPECT_THAT(home.rows("SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('job_events')"),
              ElementsAre("jobs|job_id|job_id|CASCADE"));
  // PR records have no foreign key, so they can outlive the jobs they name; the next test deletes
  // a job to show it.
  EXPECT_THAT(home.rows("SELECT count(*) FROM pragma_foreign_key_list('job_prs')"), ElementsAre("0"));
  EXPECT_THAT(home.rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger'"),
              ElementsAre("job_events_append_only|job_events"));

  // A new store starts directly at schema version 2, in the single row with id 1.
  EXPECT_THAT(home.rows("SELECT id, schema_version FROM job_store_meta"), ElementsAre("1|2"));
  EXPECT_EQ(home.count("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(home.count("SELECT count(*) FROM job_events"), 0);
}

TEST(JobStoreOpen, ColumnChecksAndCascadesHold) {
  StoreHome home;
  { JobStore store = open_ok(home); }
  // tenant_id is left out on purpose and falls back to its default, local.
  const std::string job =
      "INSERT INTO jobs (job_id, owner, repository_id, repository, issue_number, state, created_at_ms, "
      "updated_at_ms) VALUES ";
  // A valid row has to be there first: the child rows below refer to it, and the UPDATE cases need
  // a row on which their check can fail.
  home.exec(job + "('job-0123456789abcdef', 'alice', 1, 'o/r', 1, 'queued', 1, 1)");
  // The cases break one rule apiece, mostly by a single step past the limit: 129 characters for an
  // owner who may have 128, issue 0, sequence number 0. The job ids have 15 and 37 characters
  // against 20 in the valid row, and job-missing-000000 fails because no such job exists.
  const std::string refused[] = {
      job + "('job-0123456789a', 'alice', 1, 'o/r', 1, 'queued', 1, 1)",
      job + "('job-0123456789abcdef0123456789abcdef0', 'alice', 1, 'o/r', 1, 'queued', 1, 1)",
      job + "('job-1123456789abcdef', '', 1, 'o/r', 1, 'queued', 1, 1)",
      job + "('job-1123456789abcdef', '" + std::string(129, 'a') + "', 1, 'o/r', 1, 'queued', 1, 1)",
      job + "('job-1123456789abcdef', 'alice', -1, 'o/r', 1, 'queued', 1, 1)",
      job + "('job-1123456789abcdef', 'alice', 1, 'o/r', 0, 'queued', 1, 1)",
      "UPDATE jobs SET attempt_number = -1",
      "UPDATE jobs SET handoff_count = -1",
      "INSERT INTO job_idempotency VALUES ('local', '', 'job-0123456789abcdef', 1)",
      "INSERT INTO job_idempotency VALUES ('local', '" + std::string(201, 'k') + "', 'job-0123456789abcdef', 1)",
      "INSERT INTO job_idempotency VALUES ('local', 'k', 'job-missing-000000', 1)",
      "INSERT INTO job_events (job_id, seq, at_ms, kind, actor) VALUES ('job-0123456789abcdef', 0, 1, 'note', 'a')",
      "INSERT INTO job_attempts (job_id, attempt_number, turn, provider, started_at_ms, outcome) VALUES "
      "('job-0123456789abcdef', 0, 1, 'p', 1, 'running')",
      "INSERT INTO job_attempts (job_id, attempt_number, turn, provider, started_at_ms, outcome) VALUES "
      "('job-0123456789abcdef', 1, 0, 'p', 1, 'running')",
  };
  // SQLite enforces foreign keys per connection, so this one must have them switched on for the
  // unknown job to be refused and for the delete below to cascade.
  util::Database db = home.connect();
  for (const std::string& sql : refused) EXPECT_FALSE(db.exec(sql)) << sql;

  // Puts one row into each dependent table, so that the zero counts after the delete prove a
  // cascade and not a table that was empty anyway.
  ASSERT_TRUE(db.exec(
      "INSERT INTO job_idempotency VALUES ('local', 'k', 'job-0123456789abcdef', 1);"
      "INSERT INTO job_events (job_id, seq, at_ms, kind, actor) VALUES ('job-0123456789abcdef', 1, 1, 'note', 'a');"
      "INSERT INTO job_attempts (job_id, attempt_number, turn, provider, started_at_ms, outcome) VALUES "
      "('job-0123456789abcdef', 1, 1, 'p', 1, 'running');"
      "INSERT INTO job_provider_orders VALUES ('job-0123456789abcdef', '[]', 1);"
      "INSERT INTO job_prs VALUES (1, 'b', 'local', 'u', 'h', 'job-0123456789abcdef', 'job-0123456789abcdef', 1, 1)"));
  auto update = db.exec("UPDATE job_events SET detail = 'changed'");
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().full_message(), "job events are append-only");
  // The trigger bars changes to events but not their removal together with the job; otherwise this
  // delete would fail.
  ASSERT_TRUE(db.exec("DELETE FROM jobs"));
  for (const char* table : {"job_idempotency", "job_events", "job_attempts", "job_provider_orders"}) {
    EXPECT_EQ(home.count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // The PR row still names the deleted job and stays.
  EXPECT_EQ(home.count("SELECT count(*) FROM job_prs"), 1);
}

// Version 2 is the one that opens. Higher numbers get the advice to upgrade, lower ones, zero and
// negatives included, are called unsupported.
TEST(JobStoreOpen, RefusedSchemaVersionsLeaveNothingBehind) {
  struct Case {
    std::int64_t version;
    const char* message;
  };
  const Case cases[] = {
      {3, "This job store was written by a newer Corvandel (store schema 3); upgrade corvandel"},
      {9223372036854775807,
       "This job store was written by a newer Corvandel (store schema 9223372036854775807); "
       "upgrade corvandel"},
      {1, "Unsupported job store schema 1"},
      {0, "Unsupported job store schema 0"},
      {-4, "Unsupported job store schema -4"},
  };
  for (const Case& c : cases) {
    StoreHome home;
    // Builds the version table by hand, since the store itself would write version 2.
    home.exec(
        "CREATE TABLE job_store_meta (id INTEGER PRIMARY KEY CHECK (id = 1), schema_version INTEGER NOT NULL);"
        "INSERT INTO job_store_meta VALUES (1, " +
        std::to_string(c.version) + ")");
    // This claim is ready for import, so an opening that went on past the version check would
    // leave a job behind.
    home.add_claim(7, 3, testing::kDigest);
    EXPECT_EQ(open_error(home), c.message);
    // The version table made above is still the lone object, so the check has to come before any
    // table is created, or be undone with it.
    EXPECT_THAT(home.rows(kJobStoreObjects), ElementsAre("job_store_meta")) << c.version;
    EXPECT_THAT(home.rows("SELECT * FROM job_store_meta"), ElementsAre("1|" + std::to_string(c.version)));
    EXPECT_THAT(home.rows("SELECT worker_id FROM maintenance_claims"), ElementsAre("worker-1"));
  }
}

TEST(JobStoreOpen, AClaimThatBreaksAKeyRuleFailsTheOpeningAndLeavesNoJobStoreBehind) {
  StoreHome home;
  home.add_claim(7, 3, testing::kDigest);  // would import fine on its own
  // The length is right, 63 + 1 = 64, so the capital A alone breaks the rule.
  home.add_claim(7, 4, std::string(63, 'a') + "A", "v1", 2000);
  EXPECT_EQ(open_error(home), "Issue digest must be lowercase SHA-256");
  // Even the tables are gone, although the other claim was fine: schema and import stand or fall
  // together. A store left without its claims would not import them later, as the next test shows.
  EXPECT_THAT(home.rows(kJobStoreObjects), IsEmpty());
  EXPECT_THAT(home.rows("SELECT worker_id FROM maintenance_claims ORDER BY issue_number"),
              ElementsAre("worker-1", "worker-1"));
}

TEST(JobStoreOpen, ASecondOpeningImportsNothingAndChangesNothing) {
  StoreHome home;
  home.add_claim(7, 3, testing::kDigest);
  { JobStore store = open_ok(home); }
  const auto jobs = home.rows("SELECT * FROM jobs");
  const auto events = home.rows("SELECT * FROM job_events");
  ASSERT_EQ(jobs.size(), 1u);
  // Arrives after the store was made. The import belongs to the creation of the store, so this
  // claim must not turn into a job.
  home.add_claim(7, 5, testing::kDigest, "v1", 3000);
  { JobStore store = open_ok(home); }
  EXPECT_EQ(home.rows("SELECT * FROM jobs"), jobs);
  EXPECT_EQ(home.rows("SELECT * FROM job_events"), events);
  EXPECT_THAT(home.rows("SELECT worker_id FROM maintenance_claims WHERE issue_number = 5"), ElementsAre("worker-1"));
  EXPECT_THAT(home.rows("SELECT * FROM job_store_meta"), ElementsAre("1|2"));
}

TEST(JobStoreOpen, OldAttemptTablesGainTheirMissingColumnsOnce) {
  StoreHome home;
  { JobStore store = open_ok(home); }
  // Recreates the table with 11 columns, without resets_at_ms and provider_outcome, while the
  // stored version stays at 2. The missing columns must therefore be noticed from the table
  // itself.
  home.exec(
      "DROP TABLE job_attempts; CREATE TABLE job_attempts (job_id TEXT NOT NULL REFERENCES jobs (job_id) ON DELETE "
      "CASCADE, attempt_number INTEGER NOT NULL CHECK (attempt_number > 0), turn INTEGER NOT NULL CHECK (turn > 0), "
      "provider TEXT NOT NULL, cli_version TEXT, session_ref TEXT, started_at_ms INTEGER NOT NULL, finished_at_ms "
      "INTEGER, outcome TEXT NOT NULL, failure_category TEXT, detail TEXT NOT NULL DEFAULT '', PRIMARY KEY (job_id, "
      "attempt_number, turn))");
  { JobStore store = open_ok(home); }
  const auto names = home.rows("SELECT name FROM pragma_table_info('job_attempts')");
  ASSERT_EQ(names.size(), 13u);
  // Added columns go to the end, here in the reverse of their order in a new store. Queries on
  // this table must name their columns and not rely on position.
  EXPECT_EQ(names[11], "resets_at_ms");
  EXPECT_EQ(names[12], "provider_outcome");
  // SQLite rewrites this text when a column is added, so the same text after another opening shows
  // that nothing was added again.
  const auto schema = home.rows("SELECT sql FROM sqlite_master WHERE name = 'job_attempts'");
  { JobStore store = open_ok(home); }
  EXPECT_EQ(home.rows("SELECT sql FROM sqlite_master WHERE name = 'job_attempts'"), schema);
}

TEST(JobStoreOpen, AMissingIndexOrTriggerOfAVersionTwoStoreIsMadeAgain) {
  StoreHome home;
  { JobStore store = open_ok(home); }
  // The version row stays at 2, so opening has to look for these objects even in a store that is
  // up to date.
  home.exec("DROP INDEX jobs_tenant_created; DROP TRIGGER job_events_append_only");
  { JobStore store = open_ok(home); }
  EXPECT_EQ(home.count("SELECT count(*) FROM sqlite_master WHERE name IN ('jobs_tenant_created', "
                       "'job_events_append_only')"),
            2);
}

TEST(JobStoreOpen, UnusableFilesAreRefusedAndLeftAsTheyWere) {
  // Each case prepares a fresh home and names the exact message expected from opening it.
  struct Case {
    const char* name;
    std::function<void(const StoreHome&)> arrange;
    const char* message;
  };
  const Case cases[] = {
      {"not a database",
       [](const StoreHome& home) { corvandel::testing::write_file(home.database(), std::string(4096, 'x'), 0600); },
       "file is not a database"},
      {"truncated database",
       [](const StoreHome& home) {
         { JobStore store = open_ok(home); }
         // The start of the file is kept, so it still looks like a database, but too little of it
         // is left to be read.
         fs::resize_file(home.database(), 2000);
       },
       "database disk image is malformed"},
      {"linked folder",
       [](const StoreHome& home) {
         fs::create_directories(home.home() / "elsewhere");
         // The link leads to a real, empty directory, so the refusal is about the link itself and
         // not about a missing target.
         fs::create_directory_symlink(home.home() / "elsewhere", home.folder());
       },
       "Maintenance claim storage must be a real directory"},
      {"linked database",
       [](const StoreHome& home) {
         // An empty file would be a valid new database for SQLite; being reached through a link is
         // what gets it refused, with the system's own error text.
         corvandel::testing::write_file(home.home() / "real.sqlite3", "", 0600);
         fs::create_directories(home.folder());
         fs::create_symlink(home.home() / "real.sqlite3", home.database());
       },
       "Too many levels of symbolic links"},
      {"second hard link",
       [](const StoreHome& home) {
         { JobStore store = open_ok(home); }
         // With a second name the same content can be reached from outside the folder, so the file
         // no longer counts as private.
         fs::create_hard_link(home.database(), home.home() / "copy.sqlite3");
       },
       "Maintenance claim database must be a private regular file"},
      {"another owner",
       [](const StoreHome& home) {
         { JobStore store = open_ok(home); }
         // The group argument of -1 leaves the group alone, so the owner is the one thing that
         // changes.
         ASSERT_EQ(::chown(home.database().c_str(), geteuid() + 4242, static_cast<gid_t>(-1)), 0);
       },
       "Maintenance claim database must be a private regular file"},
  };
  for (const Case& c : cases) {
    // Only root can give the database another owner.
    if (std::string_view(c.name) == "another owner" && geteuid() != 0) continue;
    StoreHome home;
    c.arrange(home);
    // For a linked database the file behind the link is the one that must stay untouched.
    const fs::path file = fs::is_symlink(home.database()) ? home.home() / "real.sqlite3" : home.database();
    // In the linked folder case there is no database yet. It counts as empty text before and
    // after, so a file with content created through the link would show as a difference.
    const std::string before = fs::exists(file) ? corvandel::testing::read_file(file) : "";
    EXPECT_EQ(open_error(home), c.message) << c.name;
    EXPECT_EQ(fs::exists(file) ? corvandel::testing::read_file(file) : "", before) << c.name;
  }
}

// Both threads may find the store missing and start to create it. One has to wait for the other
// and then see the finished store, without an error and without a second import.
TEST(JobStoreOpen, TwoConnectionsOpeningOneNewStoreImportEachClaimOnce) {
  StoreHome home;
  for (std::uint64_t issue = 1; issue <= 20; ++issue) {
    home.add_claim(7, issue, testing::kDigest, "v1", static_cast<std::int64_t>(issue));
  }
  // Sized beforehand with one slot per thread, so the threads write to different strings and need
  // no lock. The results are read after both have been joined.
  std::vector<std::string> failures(2);
  std::vector<std::thread> openers;
  for (std::size_t i = 0; i < 2; ++i) {
    openers.emplace_back([&, i] {
      auto store = JobStore::open(home.home());
      if (!store) failures[i] = store.error().full_message();
    });
  }
  for (auto& opener : openers) opener.join();
  EXPECT_THAT(failures, ElementsAre("", ""));
  // A double import would give up to 40 jobs or events, or fail on the unique natural key and show
  // in the failures above.
  EXPECT_EQ(home.count("SELECT count(*) FROM jobs"), 20);
  EXPECT_EQ(home.count("SELECT count(*) FROM job_events"), 20);
  // COUNT(DISTINCT) skips NULL, so 20 also proves that every imported job has a natural key.
  EXPECT_EQ(home.count("SELECT count(DISTINCT natural_key) FROM jobs"), 20);
}

}  // namespace
}  // namespace corvandel::jobs::store
