/*
 * Checks how a stored job row becomes a model::Job and which stored values make the read fail.
 * Most tests pass SQL assignments to stored_job, which writes one row into a store of its own,
 * applies them and reads the row back through job_from_row. Negative numbers skip the database and
 * go to job_from_raw as a filled RawJob. The last test covers the opposite direction, where
 * sql_integer turns an unsigned number into one SQLite can hold.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/jobs/store/store.h"
#include "core/jobs/store/store_internal.h"
#include "tests/core/jobs/store/store_fixture.h"

namespace corvandel::jobs::store {
namespace {

using model::FailureCategory;
using state::JobState;
using testing::StoreHome;

constexpr const char* kJobId = "job-0123456789abcdef0123456789abcdef";

// Stores one job row with the given column values over a plain queued job,
// then reads it back the way the store's readers do.
Result<model::Job> stored_job(const std::string& overrides) {
  // Each call has its own home and store, so the SELECT below needs no WHERE clause: the table
  // holds just this row.
  StoreHome home;
  auto store = JobStore::open(home.home());
  if (!store) return fail(std::move(store).error());
  home.exec(std::string("INSERT INTO jobs (job_id, owner, repository_id, repository, issue_number, state, "
                        "created_at_ms, updated_at_ms) VALUES ('") +
            kJobId + "', 'alice', 7, 'octo/repo', 3, 'queued', 10, 20)");
  // The text is pasted after SET as it is, so callers quote their own values. With no overrides
  // the statement would end at SET and be invalid, hence the check.
  if (!overrides.empty()) home.exec("UPDATE jobs SET " + overrides);
  // The reader takes columns by position, and the order of kJobColumns sets those positions. The
  // index numbers in the refusal messages further down depend on it, so reordering the list
  // changes them.
  auto stmt = store->db().prepare("SELECT " + std::string(kJobColumns) + " FROM jobs");
  if (!stmt) return fail(std::move(stmt).error());
  if (!stmt->step()) return fail("no row");
  return job_from_row(*stmt);
}

// The extra text lands just before the closing brace, so it must be empty or begin with a comma.
std::string outcome_json(const std::string& extra) {
  return R"({"succeeded":false,"summary":"s","providers":["codex"],"handoff_occurred":false,"handoffs":0,)"
         R"("checks_passed":[],"checks_failed":[],"pr_created":false)" +
         extra + "}";
}

TEST(JobRow, ReadsEveryColumnIntoItsField) {
  // Some values sit on a limit: 4294967295 is the largest attempt number and 9223372036854775807
  // the largest repository id the column can hold. The cancel time of -5 shows that times are
  // signed and may be negative.
  const auto job = stored_job(
      "natural_key='7:3:d:p', issue_revision_digest='d', policy_revision='p', state='running', "
      "current_provider='codex', branch='b', base_sha='base', head_sha='head', evidence_ref='e', "
      "evidence_sha256='s', pr_url='u', failure_category='network', failure_detail='offline', "
      "attempt_number=4294967295, "
      "handoff_count=2, cancel_requested_at_ms=-5, cancel_requested_by='bob', lease_owner='pid-1', "
      "lease_expires_at_ms=99, deadline_ms=100, outcome_json='" +
      outcome_json("") +
      "', "
      "repository_id=9223372036854775807, tenant_id='acme'");
  ASSERT_TRUE(job) << job.error().full_message();
  model::Job expected;
  expected.job_id = kJobId;
  expected.tenant_id = "acme";
  expected.owner = "alice";
  expected.repository_id = 9223372036854775807u;
  expected.repository = "octo/repo";
  expected.issue_number = 3;
  expected.natural_key = "7:3:d:p";
  expected.issue_revision_digest = "d";
  expected.policy_revision = "p";
  expected.state = JobState::Running;
  expected.current_provider = "codex";
  expected.branch = "b";
  expected.base_sha = "base";
  expected.head_sha = "head";
  expected.evidence_ref = "e";
  expected.evidence_sha256 = "s";
  expected.pr_url = "u";
  expected.failure = model::JobFailure::make(FailureCategory::Network, "offline");
  expected.attempt_number = 4294967295u;
  expected.handoff_count = 2;
  expected.cancel_requested_at_ms = -5;
  expected.cancel_requested_by = "bob";
  expected.lease_owner = "pid-1";
  expected.lease_expires_at_ms = 99;
  expected.deadline_ms = 100;
  expected.created_at_ms = 10;
  expected.updated_at_ms = 20;
  // Optional outcome fields that the JSON leaves out read as empty optionals.
  expected.outcome = model::JobOutcome{false, "s",          std::nullopt, {"codex"}, false,        0,           {},
                                       {},    std::nullopt, std::nullopt, false,     std::nullopt, std::nullopt};
  // No column holds this value. It follows from a running state together with a cancel request
  // time.
  expected.cancellation = model::CancellationState::Requested;
  EXPECT_EQ(*job, expected);
  // The expected failure was built with the same make function, so the comparison above would not
  // notice a wrong remedy. The text and the retry flag are therefore spelled out here.
  EXPECT_EQ(job->failure->remedy, "Check the network connection, then retry the job.");
  EXPECT_TRUE(job->failure->retry_safe);
}

// The detail column alone decides. A category without a detail gives no failure, while an empty
// detail is still a detail and gives one, because NULL and '' are different.
TEST(JobRow, FailureIsPresentExactlyWhenItsDetailIsStored) {
  struct Case {
    const char* overrides;
    std::optional<model::JobFailure> failure;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"failure_category='interrupted'", std::nullopt},
      {"failure_detail='x'", model::JobFailure::make(std::nullopt, "x")},
      {"failure_detail='', failure_category='job_timeout'", model::JobFailure::make(FailureCategory::JobTimeout, "")},
  };
  for (const Case& c : cases) {
    const auto job = stored_job(c.overrides);
    ASSERT_TRUE(job) << c.overrides << ": " << job.error().full_message();
    EXPECT_EQ(job->failure, c.failure) << c.overrides;
  }
  EXPECT_EQ(stored_job("failure_detail='x'")->failure->remedy, "Read the job events, then retry or cancel the job.");
}

// The cancelled state wins whether or not a request time is stored. In another state, a stored
// request time means Requested, and its absence NotRequested.
TEST(JobRow, CancellationIsDerivedFromStateAndRequest) {
  EXPECT_EQ(stored_job("state='cancelled'")->cancellation, model::CancellationState::Cancelled);
  EXPECT_EQ(stored_job("state='cancelled', cancel_requested_at_ms=1")->cancellation,
            model::CancellationState::Cancelled);
  EXPECT_EQ(stored_job("cancel_requested_at_ms=1")->cancellation, model::CancellationState::Requested);
  EXPECT_EQ(stored_job("")->cancellation, model::CancellationState::NotRequested);
}

TEST(JobRow, UnreadableStoredValuesRefuseTheWholeJob) {
  struct Case {
    std::string overrides;
    std::string message;
  };
  // The category is checked even when no detail is stored and no failure would result, so
  // 'Network' alone refuses the row. Names must match exactly, down to a trailing space. The texts
  // 'seven' and 'soon' cannot become numbers, so SQLite keeps them as text and the typed read
  // reports the column's index.
  const Case cases[] = {
      {"state='Running'", "stored job state Running is unknown"},
      {"state=''", "stored job state  is unknown"},
      {"failure_category='Network'", "stored failure category is unknown"},
      {"failure_category='network ', failure_detail='x'", "stored failure category is unknown"},
      {"attempt_number=4294967296",
       "stored attempt_number is out of range: out of range integral type conversion attempted"},
      {"handoff_count=4294967296",
       "stored handoff_count is out of range: out of range integral type conversion attempted"},
      {"outcome_json='" + outcome_json(R"(,"summary":"again")") + "'",
       "stored job outcome is not valid JSON: duplicate field `summary`"},
      {"outcome_json='{\"succeeded\":true}'", "stored job outcome is not valid JSON: missing field `summary`"},
      {"outcome_json='not json'", "stored job outcome is not valid JSON"},
      {"repository_id='seven'", "Invalid column type Text at index: 3"},
      {"owner=x'00'", "Invalid column type Blob at index: 2"},
      {"deadline_ms='soon'", "Invalid column type Text at index: 25"},
  };
  for (const Case& c : cases) {
    const auto job = stored_job(c.overrides);
    ASSERT_FALSE(job) << c.overrides;
    // Searching backwards from position 0 matches only at the start, so the message may go on with
    // more detail, as a JSON parser's may.
    EXPECT_EQ(job.error().full_message().rfind(c.message, 0), 0u) << c.overrides << ": " << job.error().full_message();
  }
}

TEST(JobRow, NegativeStoredNumbersFailTheIntegerConversion) {
  // The column checks keep these out of a store this program made; another
  // writer's rows are read with the same care.
  struct Case {
    const char* column;
    void (*set)(RawJob&);
  };
  const Case cases[] = {
      {"repository_id", [](RawJob& raw) { raw.repository_id = -1; }},
      {"issue_number", [](RawJob& raw) { raw.issue_number = -1; }},
      {"attempt_number", [](RawJob& raw) { raw.attempt_number = -1; }},
      {"handoff_count", [](RawJob& raw) { raw.handoff_count = std::numeric_limits<std::int64_t>::min(); }},
  };
  for (const Case& c : cases) {
    // An empty state is itself refused, so the raw job needs a readable one for the number under
    // test to be what fails.
    RawJob raw;
    raw.job_id = kJobId;
    raw.state = "queued";
    c.set(raw);
    const auto job = job_from_raw(raw);
    ASSERT_FALSE(job) << c.column;
    EXPECT_EQ(job.error().full_message(),
              "stored " + std::string(c.column) + " is out of range: out of range integral type conversion attempted");
  }
}

// The border is 2^63: 9223372036854775807 converts unchanged, and 9223372036854775808 is the first
// value refused. A plain cast would turn it into a negative number.
TEST(SqlInteger, UnsignedValuesAboveTheLargestSqliteIntegerAreRefused) {
  EXPECT_EQ(sql_integer(0), 0);
  EXPECT_EQ(sql_integer(9223372036854775807u), std::numeric_limits<std::int64_t>::max());
  for (std::uint64_t value : {9223372036854775808u, std::numeric_limits<std::uint64_t>::max()}) {
    const auto converted = sql_integer(value);
    ASSERT_FALSE(converted) << value;
    EXPECT_EQ(converted.error().message(), "value does not fit in SQLite");
  }
}

}  // namespace
}  // namespace corvandel::jobs::store
