// What agents poll: pages of the job list over a store of 100,000 jobs
// (the first page, a deep page reached by cursor, a page filtered by
// repository), each timed against the same SELECT as a bare prepared
// statement in the same run; and the cost of create_or_get and advance
// against bare transactions that write the same rows. The listing's query
// plan is printed and checked first: it must walk jobs_tenant_created, with
// no full scan and no temporary sort.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench/bench_support.h"
#include "core/base/util/sqlite.h"
#include "core/jobs/model/model.h"
#include "core/jobs/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace corvandel;
using bench::check;
using bench::TempRoot;
using jobs::state::JobState;

constexpr int kJobs = 100'000;
constexpr int kRepositories = 20;
constexpr std::uint32_t kPage = 100;
constexpr std::int64_t kStart = 1'700'000'000'000;

constexpr const char* kColumns =
    "job_id, tenant_id, owner, repository_id, repository, issue_number, natural_key, issue_revision_digest, "
    "policy_revision, state, current_provider, branch, base_sha, head_sha, evidence_ref, evidence_sha256, pr_url, "
    "failure_category, failure_detail, attempt_number, handoff_count, cancel_requested_at_ms, cancel_requested_by, "
    "lease_owner, lease_expires_at_ms, deadline_ms, created_at_ms, updated_at_ms, outcome_json";

// The listing's statement as the store runs it.
const std::string kListSql = std::string("SELECT ") + kColumns +
                             " FROM jobs WHERE tenant_id=?1 AND (?2 IS NULL OR repository=?2) "
                             "AND (?3 IS NULL OR issue_number=?3) AND (?4 IS NULL OR state=?4) "
                             "AND (?5 IS NULL OR created_at_ms < ?5 OR (created_at_ms = ?5 AND job_id < ?6)) "
                             "ORDER BY created_at_ms DESC, job_id DESC LIMIT ?7";

std::string repository_of(int n) { return fmt::format("octo/repo-{}", n % kRepositories); }

// A mix of states with failures and outcomes, two jobs per millisecond, in
// one transaction: saving them one by one would time the disk.
void fill(util::Database& db) {
  check(db.exec("BEGIN"));
  auto insert = check(db.prepare(
      "INSERT INTO jobs (job_id, tenant_id, owner, repository_id, repository, issue_number, natural_key, "
      "issue_revision_digest, policy_revision, state, branch, head_sha, failure_category, failure_detail, "
      "attempt_number, created_at_ms, updated_at_ms, outcome_json) "
      "VALUES (?1, 'local', 'agent-1', ?2, ?3, ?4, ?5, ?6, 'r1', ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, ?14)"));
  jobs::model::JobOutcome outcome;
  outcome.succeeded = true;
  outcome.summary = "fixed the failing parser test";
  outcome.providers = {"claude", "codex"};
  outcome.checks_passed = {"make test", "make lint"};
  outcome.pr_created = true;
  outcome.pr_url = "https://github.com/octo/repo/pull/1";
  const std::string outcome_text = jobs::model::write_outcome(outcome);
  constexpr JobState kStates[] = {JobState::Completed, JobState::Failed, JobState::Queued, JobState::Running,
                                  JobState::Blocked};
  for (int n = 0; n < kJobs; ++n) {
    const JobState state = kStates[n % 5];
    const std::string digest = fmt::format("{:064x}", n);
    check(insert.reset());
    check(insert.bind_text(1, jobs::model::new_job_id()));
    check(insert.bind_int64(2, 1000 + n % kRepositories));
    check(insert.bind_text(3, repository_of(n)));
    check(insert.bind_int64(4, n + 1));
    check(insert.bind_text(5, fmt::format("{}:{}:{}:r1", 1000 + n % kRepositories, n + 1, digest)));
    check(insert.bind_text(6, digest));
    check(insert.bind_text(7, std::string(jobs::state::state_name(state))));
    check(insert.bind_text(8, fmt::format("corvandel/issue-{}", n + 1)));
    check(insert.bind_text(9, std::string(40, 'a')));
    if (state == JobState::Failed || state == JobState::Blocked) {
      check(insert.bind_text(10, "checks_failure"));
      check(insert.bind_text(11, "make test failed in tests/parser_test.cpp"));
    } else {
      check(insert.bind_null(10));
      check(insert.bind_null(11));
    }
    check(insert.bind_int64(12, n % 3));
    check(insert.bind_int64(13, kStart + n / 2));
    if (state == JobState::Completed) {
      check(insert.bind_text(14, outcome_text));
    } else {
      check(insert.bind_null(14));
    }
    check(insert.run());
  }
  check(db.exec("COMMIT"));
}

// The plan must walk the creation index, so that a page costs its rows and
// not the table.
void check_plan(util::Database& db) {
  auto explain = check(db.prepare("EXPLAIN QUERY PLAN " + kListSql));
  std::string plan;
  while (check(explain.step()) == util::StepResult::Row) plan += "  " + explain.column_text(3) + "\n";
  const bool uses_index = plan.find("jobs_tenant_created") != std::string::npos;
  const bool full_scan = plan.find("SCAN jobs\n") != std::string::npos || plan.find("SCAN TABLE jobs\n") != std::string::npos;
  const bool temp_sort = plan.find("TEMP B-TREE") != std::string::npos;
  std::fprintf(stderr, "list query plan:\n%s", plan.c_str());
  std::fprintf(stderr, "plan check: %s (jobs_tenant_created %s, full scan %s, temporary sort %s)\n",
               uses_index && !full_scan && !temp_sort ? "ok" : "FAILED", uses_index ? "used" : "NOT used",
               full_scan ? "YES" : "no", temp_sort ? "YES" : "no");
}

struct Filled {
  TempRoot root;
  jobs::store::JobStore store;
  std::string deep_cursor;

  Filled() : store(check(jobs::store::JobStore::open(root.path))) {
    fill(store.db());
    check_plan(store.db());
    // The cursor of page 500: half-way down the list.
    std::optional<std::string> cursor;
    for (int page = 0; page < 500; ++page) {
      cursor = check(store.list("local", std::nullopt, std::nullopt, std::nullopt, cursor, kPage)).next_cursor;
    }
    deep_cursor = *cursor;
  }
};

Filled& filled() {
  static Filled store;
  return store;
}

// The bare statement: the same SQL and bindings, every column of every row
// read, nothing mapped.
std::size_t bare_page(util::Database& db, const std::optional<std::string>& repository,
                      const std::optional<std::string>& cursor) {
  auto stmt = check(db.prepare(kListSql));
  check(stmt.bind_text(1, "local"));
  if (repository) check(stmt.bind_text(2, *repository));
  if (cursor) {
    const auto colon = cursor->find(':');
    check(stmt.bind_int64(5, std::stoll(cursor->substr(0, colon))));
    check(stmt.bind_text(6, cursor->substr(colon + 1)));
  }
  check(stmt.bind_int64(7, kPage + 1));
  std::size_t rows = 0;
  while (check(stmt.step()) == util::StepResult::Row) {
    for (int c = 0; c < stmt.column_count(); ++c) {
      if (stmt.column_type(c) == util::ColumnType::Text) {
        benchmark::DoNotOptimize(stmt.column_text(c));
      } else {
        benchmark::DoNotOptimize(stmt.column_int64(c));
      }
    }
    ++rows;
  }
  return rows;
}

// Writes wait for the disk and are timed by the wall clock; a page waits
// for nothing but a core, which a loaded machine hands out unevenly, so
// pages are timed in the thread's CPU seconds.
template <class StoreSide, class BareSide>
void paired(benchmark::State& state, StoreSide store_side, BareSide bare_side,
            double (*clock)() = bench::wall_seconds) {
  bench::paired(state, store_side, bare_side, clock, 1e6, "us");
}

void list_page(benchmark::State& state, std::optional<std::string> repository, bool deep) {
  Filled& f = filled();
  const std::optional<std::string> cursor = deep ? std::optional(f.deep_cursor) : std::nullopt;
  paired(
      state,
      [&] {
        auto page = check(f.store.list("local", repository, std::nullopt, std::nullopt, cursor, kPage));
        if (page.jobs.size() != kPage) throw std::runtime_error("short page");
        benchmark::DoNotOptimize(page);
      },
      [&] {
        if (bare_page(f.store.db(), repository, cursor) != kPage + 1) throw std::runtime_error("short page");
      },
      bench::thread_cpu_seconds);
}

void BM_ListFirstPage(benchmark::State& state) { list_page(state, std::nullopt, false); }
void BM_ListDeepPage(benchmark::State& state) { list_page(state, std::nullopt, true); }
void BM_ListByRepository(benchmark::State& state) { list_page(state, repository_of(7), false); }

// create_or_get of a new issue each time against BEGIN IMMEDIATE, the job
// row, its event, COMMIT.
void BM_CreateOrGet(benchmark::State& state) {
  Filled& f = filled();
  util::Database& db = f.store.db();
  static std::uint64_t issue = 1'000'000;
  paired(
      state,
      [&] {
        jobs::model::NewJob job;
        job.tenant_id = "local";
        job.owner = "agent-1";
        job.repository = "octo/repo-1";
        job.repository_id = 1001;
        job.issue_number = ++issue;
        job.idempotency_key = fmt::format("req-{}", issue);
        benchmark::DoNotOptimize(check(f.store.create_or_get(job, kStart + kJobs)));
      },
      [&] {
        const std::string id = jobs::model::new_job_id();
        auto tx = check(util::Transaction::begin(db));
        auto insert = check(db.prepare(
            "INSERT INTO jobs (job_id, tenant_id, owner, repository_id, repository, issue_number, state, "
            "created_at_ms, updated_at_ms) VALUES (?1, 'local', 'agent-1', 1001, 'octo/repo-1', ?2, 'queued', ?3, ?3)"));
        check(insert.bind_text(1, id));
        check(insert.bind_int64(2, static_cast<std::int64_t>(++issue)));
        check(insert.bind_int64(3, kStart + kJobs));
        check(insert.run());
        auto key = check(db.prepare(
            "INSERT INTO job_idempotency (tenant_id, idempotency_key, job_id, created_at_ms) VALUES ('local', ?1, ?2, 1)"));
        check(key.bind_text(1, fmt::format("req-{}", issue)));
        check(key.bind_text(2, id));
        check(key.run());
        auto event = check(db.prepare(
            "INSERT INTO job_events (job_id, seq, at_ms, kind, to_state, actor, detail) "
            "VALUES (?1, 1, 1, 'created', 'queued', 'agent-1', 'octo/repo-1 issue #1')"));
        check(event.bind_text(1, id));
        check(event.run());
        check(tx.commit());
      });
}

// advance round the provider-limit loop (resumed, limit_detected,
// handing_off) against BEGIN IMMEDIATE, the job row's update, its event,
// COMMIT.
void BM_Advance(benchmark::State& state) {
  Filled& f = filled();
  util::Database& db = f.store.db();
  // A fresh job for every run of this function, whose event numbers the
  // bare side stays clear of.
  static std::uint64_t runs = 0;
  jobs::model::NewJob request;
  request.tenant_id = "local";
  request.owner = "agent-1";
  request.repository = "octo/advance";
  request.repository_id = 77;
  request.issue_number = ++runs;
  const auto job = check(f.store.create_or_get(request, kStart)).job;
  const auto lease = check(f.store.acquire_lease("local", job.job_id, "run-1", 3'600'000, kStart));
  auto resume = check(db.prepare("UPDATE jobs SET state='resumed' WHERE job_id=?1"));
  check(resume.bind_text(1, job.job_id));
  check(resume.run());
  constexpr JobState kLoop[] = {JobState::LimitDetected, JobState::HandingOff, JobState::Resumed};
  std::int64_t seq = 1000;
  std::size_t step = 0;
  jobs::store::JobChange change;
  change.detail = "provider limit reached; handing off";
  paired(
      state,
      [&] { benchmark::DoNotOptimize(check(f.store.advance(lease, kLoop[step++ % 3], change, kStart + 1))); },
      [&] {
        auto tx = check(util::Transaction::begin(db));
        auto update = check(db.prepare("UPDATE jobs SET state=state, updated_at_ms=?2 WHERE job_id=?1"));
        check(update.bind_text(1, job.job_id));
        check(update.bind_int64(2, kStart + 1));
        check(update.run());
        auto event = check(db.prepare(
            "INSERT INTO job_events (job_id, seq, at_ms, kind, from_state, to_state, actor, detail) "
            "VALUES (?1, ?2, 1, 'transition', 'resumed', 'limit_detected', 'run-1', 'provider limit reached; handing off')"));
        check(event.bind_text(1, job.job_id));
        check(event.bind_int64(2, ++seq * 1000));
        check(event.run());
        check(tx.commit());
      });
}

BENCHMARK(BM_ListFirstPage)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListDeepPage)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListByRepository)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateOrGet)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Advance)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The store within 1.5x of the bare statement or transaction it stands on.
const bool jobs_store_summary = bench::at_end([] {
  using namespace bench;
  const std::pair<const char*, const char*> rows[] = {
      {"BM_ListFirstPage", "job list, first page of 100,000 jobs"},
      {"BM_ListDeepPage", "job list, page 500 by cursor"},
      {"BM_ListByRepository", "job list, a page filtered by repository"},
      {"BM_CreateOrGet", "job create_or_get"},
      {"BM_Advance", "job advance"}};
  for (const auto& [name, figure] : rows) {
    const MeasuredRun* run = measured(name);
    if (run == nullptr || !run->counters.contains("store_us") || !run->counters.contains("bare_us")) continue;
    const bool page = std::string_view(name).starts_with("BM_List");
    result_at_most(fmt::format("{} (anchor: bare statement{})", figure, page ? ", CPU" : ""),
                   run->counters.at("store_us").value, run->counters.at("bare_us").value, "us", 1.5);
  }
});

}  // namespace
