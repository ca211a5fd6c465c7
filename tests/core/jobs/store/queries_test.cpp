// The store's queries: single jobs, events, attempts, pull requests and
// the paged listing.
#include <set>

#include "tests/core/jobs/store/job_fixture.h"

namespace corvandel::jobs::store::testing {
namespace {

using Queries = StoreTest;

// The lookups differ in how they report a missing job: get succeeds with an empty optional, while
// events, attempts and pr return a refusal. Callers tell the two apart, so a malformed id has to
// take the same path as a well-formed id that is not stored.
TEST_F(Queries, AMalformedJobIdNamesNoJob) {
  const model::Job job = create();
  std::string upper = job.job_id;
  // Starting at index 4 keeps the "job-" prefix in lower case, so only the part after it is
  // malformed.
  for (std::size_t i = 4; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // The ids break the form in three ways: upper case after the prefix, too few digits, and an
  // upper-case prefix.
  for (const std::string& id : {upper, std::string("job-0123456789a"), std::string("JOB-0123456789abcdef")}) {
    EXPECT_EQ(store.get("local", id).value(), std::nullopt) << id;
    auto events = store.events("local", id, 0, 10);
    ASSERT_NE(refusal(events), nullptr) << id;
    EXPECT_EQ(events.error().message(), "job not found");
    EXPECT_NE(refusal(store.attempts("local", id)), nullptr) << id;
    EXPECT_NE(refusal(store.pr("local", id)), nullptr) << id;
  }
  // Another tenant's job is no job of the caller's.
  EXPECT_EQ(store.get("acme", job.job_id).value(), std::nullopt);
  EXPECT_NE(refusal(store.events("acme", job.job_id, 0, 10)), nullptr);
  // The capital A breaks the tenant id rule, so here get fails with an error instead of answering
  // with an empty optional.
  auto bad_tenant = store.get("Acme", job.job_id);
  ASSERT_FALSE(bad_tenant.has_value());
  EXPECT_EQ(bad_tenant.error().message(),
            "Tenant ID must be 1–64 lowercase letters, digits, dots, underscores or hyphens");
}

// Creating a job already writes event 1, so the inserted rows start at 2 and the job ends up with
// events 1 to 600.
TEST_F(Queries, EventsComeInOrderAfterTheGivenNumberWithinTheLimit) {
  const model::Job job = create();
  for (int seq = 2; seq <= 600; ++seq) {
    ASSERT_TRUE(util::execute(store.db(),
                              "INSERT INTO job_events (job_id, seq, at_ms, kind, actor) VALUES (?1, ?2, 5, 'note', 'x')",
                              job.job_id, static_cast<std::int64_t>(seq))
                    .has_value());
  }
  struct Case {
    std::uint64_t after;
    std::uint64_t limit;
    std::uint64_t first;
    std::size_t size;
  };
  // The limit is clamped, not refused: 0 is raised to 1 and 10000 is cut to 500. The after number
  // is exclusive, so 598 with limit 10 gives just 599 and 600, 600 gives an empty list, and 10
  // with limit 3 gives 11, 12 and 13.
  for (const Case c : {Case{0, 0, 1, 1}, Case{0, 10000, 1, 500}, Case{598, 10, 599, 2}, Case{600, 10, 0, 0},
                       Case{10, 3, 11, 3}}) {
    const auto events = store.events("local", job.job_id, c.after, c.limit).value();
    ASSERT_EQ(events.size(), c.size) << c.after << " " << c.limit;
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq, c.first + i);
  }
  // 1ULL << 63 is one above the largest signed 64-bit integer, so the number is refused and not
  // wrapped to a negative one that would match every event.
  auto too_far = store.events("local", job.job_id, 1ULL << 63, 10);
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error().message(), "value does not fit in SQLite");
}

// The bad rows go in through plain SQL. One unreadable row fails the whole query; it is neither
// skipped nor replaced by a default. Names match by exact case, so 'Note' and 'Running' are
// unknown although 'note' and 'running' are valid.
TEST_F(Queries, StoredTextsTheStoreCannotReadFailTheQuery) {
  struct Case {
    const char* sql;
    std::string message;
  };
  const Case event_cases[] = {
      {"INSERT INTO job_events (job_id, seq, at_ms, kind, actor) VALUES (?1, 2, 5, 'Note', 'x')",
       "stored event kind is unknown"},
      {"INSERT INTO job_events (job_id, seq, at_ms, kind, from_state, actor) VALUES (?1, 2, 5, 'note', 'Running', 'x')",
       "stored job state Running is unknown"},
      {"INSERT INTO job_events (job_id, seq, at_ms, kind, to_state, actor) VALUES (?1, 2, 5, 'note', 'done', 'x')",
       "stored job state done is unknown"},
  };
  for (const auto& c : event_cases) {
    // The row count gives each round its own issue number, 50, 51 and 52 from an empty table and
    // then 53 and 54 in the next loop, so no round reads a bad row left by an earlier one.
    const model::Job job = create(request(50 + count("SELECT COUNT(*) FROM jobs")));
    ASSERT_TRUE(util::execute(store.db(), c.sql, job.job_id).has_value());
    auto events = store.events("local", job.job_id, 0, 10);
    ASSERT_FALSE(events.has_value()) << c.sql;
    EXPECT_EQ(events.error().message(), c.message);
  }
  const Case attempt_cases[] = {
      {"INSERT INTO job_attempts (job_id, attempt_number, turn, provider, started_at_ms, outcome) "
       "VALUES (?1, 1, 1, 'p', 1, 'limit')",
       "stored attempt outcome is unknown"},
      {"INSERT INTO job_attempts (job_id, attempt_number, turn, provider, started_at_ms, outcome, failure_category) "
       "VALUES (?1, 1, 1, 'p', 1, 'failed', 'flaky')",
       "stored failure category is unknown"},
  };
  for (const auto& c : attempt_cases) {
    const model::Job job = create(request(50 + count("SELECT COUNT(*) FROM jobs")));
    ASSERT_TRUE(util::execute(store.db(), c.sql, job.job_id).has_value());
    auto attempts = store.attempts("local", job.job_id);
    ASSERT_FALSE(attempts.has_value()) << c.sql;
    EXPECT_EQ(attempts.error().message(), c.message);
  }
  // 4294967296 is one more than an unsigned 32-bit number can hold. SQLite stores it without
  // trouble, so the reader has to catch it.
  const model::Job wide = create(request(90));
  ASSERT_TRUE(util::execute(store.db(),
                            "INSERT INTO job_attempts (job_id, attempt_number, turn, provider, started_at_ms, outcome) "
                            "VALUES (?1, 4294967296, 1, 'p', 1, 'failed')",
                            wide.job_id)
                  .has_value());
  EXPECT_FALSE(store.attempts("local", wide.job_id).has_value());
}

// The rows are inserted in the reverse of the expected order, so returning them as inserted would
// fail. Attempt number sorts first and turn second: (1, 1), (1, 2), (2, 1).
TEST_F(Queries, AttemptsComeByAttemptAndTurn) {
  const model::Job job = create();
  for (const char* values : {"(?1, 2, 1, 'codex', 30, 'running')", "(?1, 1, 2, 'codex', 20, 'limited')",
                             "(?1, 1, 1, 'claude', 10, 'completed')"}) {
    ASSERT_TRUE(util::execute(store.db(),
                              std::string("INSERT INTO job_attempts (job_id, attempt_number, turn, provider, "
                                          "started_at_ms, outcome) VALUES ") +
                                  values,
                              job.job_id)
                    .has_value());
  }
  const auto attempts = store.attempts("local", job.job_id).value();
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0].provider, "claude");
  EXPECT_EQ(attempts[1].outcome, model::AttemptOutcome::Limited);
  EXPECT_EQ(attempts[2].attempt_number, 2u);
  // The insert leaves the finish time out, and the resulting NULL reads as an empty optional, not
  // as 0.
  EXPECT_EQ(attempts[2].finished_at_ms, std::nullopt);
}

TEST_F(Queries, APullRequestIsShownOnlyForItsOwnTenantsJobWithAnAddress) {
  const model::Job job = create();
  update(job, "branch='corvandel/issue-7'");
  // The insert names no columns, so its values follow the column order of job_prs; a column added
  // or moved there means changing this line too. The job id fills two columns, and the first job
  // id is checked below.
  ASSERT_TRUE(util::execute(store.db(),
                            "INSERT INTO job_prs VALUES (12, 'corvandel/issue-7', 'local', 'https://x/pr/1', 'h', "
                            "?1, ?1, 100, 200)",
                            job.job_id)
                  .has_value());
  // The record matches the job's branch and tenant, but the job has no pr_url yet. That gives an
  // empty optional, not a refusal.
  EXPECT_EQ(store.pr("local", job.job_id).value(), std::nullopt);
  update(job, "pr_url='https://x/pr/1'");
  const auto record = store.pr("local", job.job_id).value();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->repository_id, 12u);
  EXPECT_EQ(record->branch, "corvandel/issue-7");
  EXPECT_EQ(record->url, "https://x/pr/1");
  EXPECT_EQ(record->first_job_id, job.job_id);
  EXPECT_EQ(record->updated_at_ms, 200);

  // Only the record changes tenant here. The job keeps its branch and address, so the tenant
  // comparison alone hides the pull request again.
  ASSERT_TRUE(util::execute(store.db(), "UPDATE job_prs SET tenant_id='acme'").has_value());
  EXPECT_EQ(store.pr("local", job.job_id).value(), std::nullopt);
}

TEST_F(Queries, ListRefusesABadLimitOrCursor) {
  struct Case {
    std::uint32_t limit;
    std::optional<std::string> cursor;
    std::string message;
    std::string cause;
  };
  // Limits 0 and 101 sit just outside the accepted range; unlike the limit of events, a page limit
  // is refused and not clamped. A cursor is a time, a colon and a job id. The first three bad
  // cursors lack the colon or a well-formed id and have no cause listed; the last three have a
  // good id but a time that does not parse, and the parser's reason stays as the root cause.
  const Case cases[] = {
      {0, std::nullopt, "Page limit must be 1–100", ""},
      {101, std::nullopt, "Page limit must be 1–100", ""},
      {10, "1000", "Page cursor is invalid", ""},
      {10, "1000:job-0123456789a", "Page cursor is invalid", ""},
      {10, "1000:JOB-0123456789abcdef", "Page cursor is invalid", ""},
      {10, "x1:job-0123456789abcdef", "Page cursor is invalid", "invalid digit found in string"},
      {10, ":job-0123456789abcdef", "Page cursor is invalid", "cannot parse integer from empty string"},
      {10, "99999999999999999999:job-0123456789abcdef", "Page cursor is invalid",
       "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto page = store.list("local", std::nullopt, std::nullopt, std::nullopt, c.cursor, c.limit);
    ASSERT_FALSE(page.has_value()) << c.limit << " " << c.cursor.value_or("");
    EXPECT_EQ(page.error().message(), c.message);
    if (!c.cause.empty()) {
      EXPECT_EQ(page.error().root_message(), c.cause);
    }
  }
  auto issue = store.list("local", std::nullopt, 1ULL << 63, std::nullopt, std::nullopt, 10);
  ASSERT_FALSE(issue.has_value());
  EXPECT_EQ(issue.error().message(), "value does not fit in SQLite");
  // A cursor may name any time, negative ones included.
  EXPECT_TRUE(store.list("local", std::nullopt, std::nullopt, std::nullopt, "-5:job-0123456789abcdef", 10).has_value());
}

// Job 250 stands alone at 1125, so page one holds it, 49 full pairs and one job of the pair at
// 1075. The second page must start with the other job of that pair, which works only if the cursor
// compares the id as well as the time. The same split happens at 1025 between pages two and three.
TEST_F(Queries, PagesOf250JobsBy100) {
  // Pairs of jobs share a millisecond, so the job id decides between them.
  for (std::uint64_t issue = 1; issue <= 250; ++issue) create(request(issue), 1000 + static_cast<std::int64_t>(issue / 2));
  struct Page {
    std::size_t size;
    bool next;
  };
  const Page expected[] = {{100, true}, {100, true}, {50, false}};
  std::optional<std::string> cursor;
  std::vector<model::Job> seen;
  for (const Page& want : expected) {
    const auto page = store.list("local", std::nullopt, std::nullopt, std::nullopt, cursor, 100).value();
    ASSERT_EQ(page.jobs.size(), want.size);
    EXPECT_EQ(page.next_cursor.has_value(), want.next);
    if (page.next_cursor) {
      // The cursor is built from the last job returned, and the next page starts strictly after
      // it.
      EXPECT_EQ(*page.next_cursor, std::to_string(page.jobs.back().created_at_ms) + ":" + page.jobs.back().job_id);
    }
    seen.insert(seen.end(), page.jobs.begin(), page.jobs.end());
    cursor = page.next_cursor;
  }
  std::set<std::string> ids;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    ids.insert(seen[i].job_id);
    if (i == 0) continue;
    const auto& before = seen[i - 1];
    // The order is newest first, with the larger id first on a tie. Checking neighbours across all
    // pages also covers the page borders, and the 250 distinct ids below show that no job was lost
    // or repeated.
    EXPECT_TRUE(before.created_at_ms > seen[i].created_at_ms ||
                (before.created_at_ms == seen[i].created_at_ms && before.job_id > seen[i].job_id))
        << i;
  }
  EXPECT_EQ(ids.size(), 250u);
}

TEST_F(Queries, ListFiltersByRepositoryIssueStateAndTenant) {
  const model::Job a = create(request(1, "octo/widgets"), 1000);
  const model::Job b = create(request(2, "octo/widgets"), 2000);
  const model::Job c = create(request(1, "octo/gadgets"), 3000);
  // This job shares its repository and issue number with a and is the newest of all, so a leak
  // between tenants would put it first in several of the lists below.
  model::NewJob other = request(1, "octo/widgets");
  other.tenant_id = "acme";
  create(other, 4000);
  put_in(b, JobState::Failed);
  // The ids keep the order of the page, so each comparison checks the sorting as well as the
  // filter.
  auto ids = [&](std::optional<std::string> repository, std::optional<std::uint64_t> issue,
                 std::optional<JobState> state) {
    std::vector<std::string> found;
    const auto page = store.list("local", repository, issue, state, std::nullopt, 100).value();
    for (const auto& job : page.jobs) found.push_back(job.job_id);
    return found;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids(std::nullopt, std::nullopt, std::nullopt), (Ids{c.job_id, b.job_id, a.job_id}));
  EXPECT_EQ(ids("octo/widgets", std::nullopt, std::nullopt), (Ids{b.job_id, a.job_id}));
  EXPECT_EQ(ids(std::nullopt, 1, std::nullopt), (Ids{c.job_id, a.job_id}));
  // Filters combine: c has the same issue number in another repository and b has another issue in
  // the same one, so only a passes both.
  EXPECT_EQ(ids("octo/widgets", 1, std::nullopt), (Ids{a.job_id}));
  EXPECT_EQ(ids(std::nullopt, std::nullopt, JobState::Failed), (Ids{b.job_id}));
  // A filter that matches nothing gives an empty page, not an error.
  EXPECT_EQ(ids(std::nullopt, std::nullopt, JobState::Running), Ids{});
}

}  // namespace
}  // namespace corvandel::jobs::store::testing
