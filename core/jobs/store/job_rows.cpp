/*
 * Turns job rows into model objects and back, and sorts job states into open, active and parked or
 * finished for the rest of the store. Callers follow a read, change, write cycle: they load a job,
 * alter the object and hand it to write_job, which replaces the row's changeable columns. That
 * cycle has to stay inside one transaction, or a write could put back values another process has
 * changed since the read. Look-ups by job id also match the tenant, so a job of another tenant is
 * reported exactly like one that does not exist.
 */
#include "core/base/util/sqlite_params.h"
#include "core/jobs/store/job_rows.h"

#include <algorithm>
#include <string>

#include "core/jobs/store/event_log.h"
#include "core/jobs/store/store_error.h"
#include "core/jobs/store/input_rules.h"
#include "core/jobs/store/store_internal.h"

namespace corvandel::jobs::store {

using state::JobState;

// Blocked belongs here although its work is unfinished, because recovery takes the lease away when
// it sets that state. A state added to the enum falls to the default and counts as open until it
// is listed.
bool is_parked_or_finished(JobState state) {
  switch (state) {
    case JobState::WaitingForProvider:
    case JobState::Completed:
    case JobState::Failed:
    case JobState::Cancelled:
    case JobState::TimedOut:
    case JobState::Blocked: return true;
    default: return false;
  }
}

bool is_open(JobState state) { return !is_parked_or_finished(state); }

// Of the eighteen states twelve are open, and ten of those are active. Retry refuses an active job
// as running.
bool is_active(JobState state) { return is_open(state) && state != JobState::Queued && state != JobState::Admitted; }

Result<void> check_transition(JobState from, JobState to) {
  auto allowed = state::transition(from, to);
  if (!allowed) return fail(store_error(JobStoreError::invalid_transition(allowed.error().from, allowed.error().to)));
  return {};
}

Result<std::optional<model::Job>> read_job(util::Database& db, std::string_view tenant_id, std::string_view job_id) {
  const std::string sql = "SELECT " + std::string(kJobColumns) + " FROM jobs WHERE tenant_id=?1 AND job_id=?2";
  auto stmt = TRY(util::prepare(db, sql, tenant_id, job_id));
  if (TRY(stmt.step()) == util::StepResult::Done) return std::optional<model::Job>();
  return std::optional<model::Job>(TRY(job_from_row(stmt)));
}

Result<model::Job> read_existing_job(util::Database& db, std::string_view tenant_id, std::string_view job_id) {
  auto job = TRY(read_job(db, tenant_id, job_id));
  if (!job) return fail(store_error(JobStoreError::not_found()));
  return std::move(*job);
}

// issue_number and created_at_ms are not written, so changes to them in the object are lost. The
// time stored is the larger one: with now 900 and updated_at_ms 1000, the row keeps 1000.
Result<void> write_job(util::Database& db, const model::Job& job, std::int64_t now) {
  const std::int64_t repository_id = TRY(sql_integer(job.repository_id));
  std::optional<std::string> failure_category;
  std::optional<std::string> failure_detail;
  if (job.failure) {
    // A failure may lack a category; its detail is stored all the same.
    if (job.failure->category) failure_category = std::string(model::failure_category_name(*job.failure->category));
    failure_detail = job.failure->detail;
  }
  std::optional<std::string> outcome_json;
  if (job.outcome) outcome_json = model::write_outcome(*job.outcome);
  auto stmt = TRY(util::prepare(
      db,
      "UPDATE jobs SET owner=?1, repository_id=?2, repository=?3, natural_key=?4, issue_revision_digest=?5, "
      "policy_revision=?6, state=?7, current_provider=?8, branch=?9, base_sha=?10, head_sha=?11, evidence_ref=?12, "
      "evidence_sha256=?13, pr_url=?14, failure_category=?15, failure_detail=?16, attempt_number=?17, "
      "handoff_count=?18, cancel_requested_at_ms=?19, cancel_requested_by=?20, lease_owner=?21, "
      "lease_expires_at_ms=?22, deadline_ms=?23, updated_at_ms=?24, outcome_json=?25 "
      "WHERE job_id=?26 AND tenant_id=?27",
      job.owner, repository_id, job.repository, job.natural_key, job.issue_revision_digest, job.policy_revision,
      std::string(state::state_name(job.state)), job.current_provider, job.branch, job.base_sha, job.head_sha,
      job.evidence_ref, job.evidence_sha256, job.pr_url, failure_category, failure_detail,
      static_cast<std::int64_t>(job.attempt_number), static_cast<std::int64_t>(job.handoff_count),
      job.cancel_requested_at_ms, job.cancel_requested_by, job.lease_owner, job.lease_expires_at_ms, job.deadline_ms,
      std::max(now, job.updated_at_ms), outcome_json, job.job_id, job.tenant_id));
  TRY(stmt.run());
  // An UPDATE that matches no row is a success to SQLite, so the row count is the only sign that
  // the job is gone or belongs to another tenant.
  if (db.changes() != 1) return fail("job row was not updated");
  return {};
}

// Compares the owner and not the expiry: a holder whose lease has run out may still go on until
// recovery or a cancellation removes its name.
Result<model::Job> read_leased(util::Database& db, const Lease& lease) {
  auto job = TRY(read_existing_job(db, lease.tenant_id, lease.job_id));
  if (!job.lease_owner || *job.lease_owner != lease.owner) return fail(store_error(JobStoreError::lease_lost()));
  return job;
}

// A key the tenant has used before keeps its first job, and the call still succeeds, so the result
// does not tell which job the key stands for.
Result<void> insert_idempotency(util::Database& db, std::string_view tenant_id, std::string_view key,
                                std::string_view job_id, std::int64_t now) {
  return util::execute(db,
                       "INSERT OR IGNORE INTO job_idempotency (tenant_id, idempotency_key, job_id, created_at_ms) "
                       "VALUES (?1, ?2, ?3, ?4)",
                       tenant_id, key, job_id, now);
}

// Walks the issue's jobs from the newest and stops at the first open one: if the newest has failed
// and the one before is running, the running one is returned. SQLite refuses to prepare the
// statement when the index named in it does not exist.
Result<std::optional<std::string>> open_job_for_issue(util::Database& db, std::string_view tenant_id,
                                                      std::string_view repository, std::uint64_t issue_number) {
  const std::int64_t issue = TRY(sql_integer(issue_number));
  // Without the hint SQLite walks jobs_tenant_created to spare the sort and
  // reads every job of the tenant; an issue has only a few.
  auto stmt = TRY(util::prepare(db,
                                "SELECT job_id, state FROM jobs INDEXED BY jobs_tenant_issue WHERE tenant_id=?1 AND "
                                "repository=?2 AND issue_number=?3 ORDER BY created_at_ms DESC",
                                tenant_id, repository, issue));
  while (TRY(stmt.step()) == util::StepResult::Row) {
    const auto state = state::parse_state(stmt.column_text(1));
    // A state text that does not parse is passed over, as if the job were not open.
    if (state && is_open(*state)) return std::optional<std::string>(stmt.column_text(0));
  }
  return std::optional<std::string>();
}

}  // namespace corvandel::jobs::store
