// Changes made for a person or for the system rather than for the process
// holding a job: retry, cancellation and the recovery of lapsed leases.
#include <string>
#include <utility>
#include <vector>

#include "core/base/util/sqlite_params.h"
#include "core/jobs/maintenance_store/maintenance_store.h"
#include "core/jobs/store/event_log.h"
#include "core/jobs/store/store_error.h"
#include "core/jobs/store/input_rules.h"
#include "core/jobs/store/job_rows.h"
#include "core/jobs/store/store_internal.h"
#include "core/jobs/store/store.h"

namespace corvandel::jobs::store {
namespace {

namespace claims = automations::maintenance_store;
using state::JobState;

// Closes the first-version attempts of the job's issue that never got a
// result, so that no old worker's attempt stays open beside the job.
Result<std::uint64_t> close_uncertain_claim_attempts(util::Database& db, const model::Job& job) {
  // Without a natural key there is no claim to look up, so the count is zero and the caller goes
  // on. A key that does not parse is an error, which also undoes the retry or recovery around it.
  if (!job.natural_key) return std::uint64_t{0};
  const auto key = TRY(model::parse_natural_key(*job.natural_key));
  return claims::fail_uncertain_attempts(
      db, claims::ClaimKey{key.repository_id, key.issue_number, key.issue_revision_digest, key.policy_revision});
}

// Clears what the next run must not inherit. A leftover cancel request would keep its old time and
// name, because request_cancel fills those two fields only when they are empty; a leftover
// deadline or outcome would stay, because apply_change can replace them but not clear them. The
// attempt and handoff counts, branch, evidence and pull request are kept, so the retry limit
// counts over the whole life of the job.
void reset_for_retry(model::Job& job) {
  job.state = JobState::Queued;
  job.failure.reset();
  job.cancel_requested_at_ms.reset();
  job.cancel_requested_by.reset();
  job.lease_owner.reset();
  job.lease_expires_at_ms.reset();
  job.deadline_ms.reset();
  job.current_provider.reset();
  job.outcome.reset();
}

// Zero closed attempts give the plain text; with 2 the event reads "retry requested; closed 2
// unknown claim attempt(s) as failed".
std::string retry_detail(std::uint64_t closed) {
  if (closed == 0) return "retry requested";
  return "retry requested; closed " + std::to_string(closed) + " unknown claim attempt(s) as failed";
}

// A lease whose owner has no expiry counts as lapsed.
bool holds_live_lease(const model::Job& job, std::int64_t now) {
  // The expiry itself still belongs to the lease: with an expiry of 5000 it is live at 5000 and
  // lapsed at 5001. The query in lapsed_leases draws the same line with its strict "<", and the
  // two must change together.
  return job.lease_owner && job.lease_expires_at_ms && *job.lease_expires_at_ms >= now;
}

// Takes the state as an argument because the caller has already set the job to cancelled.
// Evidence, pull request and handoffs of earlier work are carried over: a handoff count of 2 gives
// handoffs 2 and handoff_occurred true.
model::JobOutcome cancelled_outcome(const model::Job& job, const std::string& actor, JobState old_state) {
  model::JobOutcome outcome;
  outcome.succeeded = false;
  outcome.summary = "cancelled by " + actor + " while " + std::string(state::state_name(old_state));
  outcome.evidence_ref = job.evidence_ref;
  outcome.evidence_sha256 = job.evidence_sha256;
  outcome.pr_url = job.pr_url;
  outcome.handoffs = job.handoff_count;
  outcome.handoff_occurred = job.handoff_count > 0;
  outcome.pr_created = job.pr_url.has_value();
  return outcome;
}

std::string interrupted_detail(const model::Job& job, JobState old_state) {
  return "the process running this job stopped while " + std::string(state::state_name(old_state)) +
         "; retry with `corvandel maint retry " + job.job_id + "`";
}

Result<std::vector<std::pair<std::string, std::string>>> lapsed_leases(util::Database& db, std::int64_t now) {
  // A lease without expiry is lapsed too: nothing else would ever free its
  // job.
  auto stmt = TRY(util::prepare(db,
                                "SELECT tenant_id, job_id FROM jobs WHERE lease_owner IS NOT NULL AND "
                                "(lease_expires_at_ms IS NULL OR lease_expires_at_ms < ?1)",
                                now));
  // The pairs are collected before any job is touched, so recovery does not rewrite rows of a
  // query that is still being stepped through.
  std::vector<std::pair<std::string, std::string>> pairs;
  while (TRY(stmt.step()) == util::StepResult::Row) pairs.emplace_back(stmt.column_text(0), stmt.column_text(1));
  return pairs;
}

// Only attempts still marked running are closed; those that already have a result keep it. A job
// with no running attempt is no error.
Result<void> interrupt_running_attempts(util::Database& db, const std::string& job_id, std::int64_t now) {
  return util::execute(db,
                       "UPDATE job_attempts SET outcome='interrupted', finished_at_ms=?2, "
                       "failure_category='interrupted' WHERE job_id=?1 AND outcome='running'",
                       job_id, now);
}

// Frees one lapsed lease; an open job becomes blocked. True when it did.
Result<bool> recover_job(util::Database& db, const std::string& tenant_id, const std::string& job_id,
                         std::int64_t now) {
  auto found = TRY(read_job(db, tenant_id, job_id));
  // The id was read in the same transaction, so a missing row is an internal error rather than
  // NotFound.
  if (!found) return fail("stale job vanished");
  model::Job job = std::move(*found);
  job.lease_owner.reset();
  job.lease_expires_at_ms.reset();
  // A parked or finished job only loses its lease: state, failure and outcome stay, no event is
  // written, and the false keeps it out of the list that recover returns.
  if (!is_open(job.state)) {
    TRY(write_job(db, job, now));
    return false;
  }
  TRY(close_uncertain_claim_attempts(db, job));
  TRY(interrupt_running_attempts(db, job.job_id, now));
  // Kept before the state is overwritten, since both the detail and the event name the state in
  // which the work stopped.
  const JobState old_state = job.state;
  const std::string detail = interrupted_detail(job, old_state);
  job.state = JobState::Blocked;
  job.current_provider.reset();
  job.failure = model::JobFailure::make(model::FailureCategory::Interrupted, detail);
  TRY(write_job(db, job, now));
  TRY(append_event(db, job.job_id, now, model::JobEventKind::Recovered, old_state, JobState::Blocked, "corvandel",
                   detail));
  return true;
}

}  // namespace

// Puts a parked, failed, cancelled or timed-out job back in the queue under the same id. The
// attempt count is compared here but not raised; that happens in advance, through count_attempt.
Result<model::Job> JobStore::retry(const std::string& tenant_id, const std::string& job_id, const std::string& actor,
                                   std::uint32_t limit, std::int64_t now) {
  TRY(check_tenant_id(tenant_id));
  TRY(check_owner(actor));
  auto tx = TRY(util::Transaction::begin(db_));
  model::Job job = TRY(read_existing_job(db_, tenant_id, job_id));
  if (is_active(job.state)) return fail(store_error(JobStoreError::running()));
  // Nothing to retry: the job comes back unchanged and without an event, so repeating a retry that
  // already queued the job does no harm.
  if (job.state == JobState::Queued || job.state == JobState::Admitted || job.state == JobState::Completed) {
    TRY(tx.commit());
    return job;
  }
  // With a limit of 3, a job at attempt 2 may be queued again and one at attempt 3 is refused.
  if (job.attempt_number >= limit) return fail(store_error(JobStoreError::retry_limit(limit)));
  const JobState old_state = job.state;
  TRY(check_transition(old_state, JobState::Queued));
  const std::uint64_t closed = TRY(close_uncertain_claim_attempts(db_, job));
  reset_for_retry(job);
  TRY(write_job(db_, job, now));
  TRY(append_event(db_, job_id, now, model::JobEventKind::Retry, old_state, JobState::Queued, actor,
                   retry_detail(closed)));
  // Read back because write_job settles updated_at_ms in the row and not in the object passed to
  // it.
  model::Job stored = TRY(read_existing_job(db_, tenant_id, job_id));
  TRY(tx.commit());
  return stored;
}

// Either asks the lease holder to stop or, when no live lease exists, cancels the job on the spot.
// Blocked and waiting jobs can be cancelled too; only the four states in the switch are returned
// untouched.
Result<model::Job> JobStore::request_cancel(const std::string& tenant_id, const std::string& job_id,
                                            const std::string& actor, std::int64_t now) {
  TRY(check_tenant_id(tenant_id));
  TRY(check_owner(actor));
  auto tx = TRY(util::Transaction::begin(db_));
  model::Job job = TRY(read_existing_job(db_, tenant_id, job_id));
  switch (job.state) {
    case JobState::Completed:
    case JobState::Failed:
    case JobState::Cancelled:
    case JobState::TimedOut: TRY(tx.commit()); return job;
    default: break;
  }
  // The first request wins: later ones keep its time and actor, though each still adds an event
  // while the lease is live.
  if (!job.cancel_requested_at_ms) job.cancel_requested_at_ms = now;
  if (!job.cancel_requested_by) job.cancel_requested_by = actor;
  const JobState old_state = job.state;
  if (holds_live_lease(job, now)) {
    TRY(write_job(db_, job, now));
    TRY(append_event(db_, job_id, now, model::JobEventKind::CancelRequested, old_state, std::nullopt, actor,
                     "the running process stops at its next checkpoint"));
  } else {
    // Dropping the lease in the same write shuts out a process that comes back late: its next
    // advance fails with LeaseLost.
    job.state = JobState::Cancelled;
    job.lease_owner.reset();
    job.lease_expires_at_ms.reset();
    job.current_provider.reset();
    job.outcome = cancelled_outcome(job, actor, old_state);
    TRY(write_job(db_, job, now));
    TRY(append_event(db_, job_id, now, model::JobEventKind::Transition, old_state, JobState::Cancelled, actor,
                     "cancelled before any process picked it up again"));
  }
  model::Job stored = TRY(read_existing_job(db_, tenant_id, job_id));
  TRY(tx.commit());
  return stored;
}

// Handles all lapsed leases in one transaction, so an error on one job undoes the recovery of the
// others as well. The result names just the jobs that became blocked.
Result<std::vector<std::string>> JobStore::recover(std::int64_t now) {
  auto tx = TRY(util::Transaction::begin(db_));
  std::vector<std::string> blocked;
  for (const auto& [tenant_id, job_id] : TRY(lapsed_leases(db_, now))) {
    if (TRY(recover_job(db_, tenant_id, job_id, now))) blocked.push_back(job_id);
  }
  TRY(tx.commit());
  return blocked;
}

}  // namespace corvandel::jobs::store
