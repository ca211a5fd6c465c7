// Leases and state changes: one process at a time moves a job on.
#include <string>

#include "core/base/util/sqlite_params.h"
#include "core/jobs/store/event_log.h"
#include "core/jobs/store/store_error.h"
#include "core/jobs/store/input_rules.h"
#include "core/jobs/store/job_rows.h"
#include "core/jobs/store/store_internal.h"
#include "core/jobs/store/store.h"

namespace corvandel::jobs::store {
namespace {

using state::JobState;


// Copies only the fields that are set; an empty one leaves the job's value alone and cannot clear
// it. The evidence reference is checked before the first assignment, so a refused change leaves
// the object's other fields as they were.
Result<void> apply_change(model::Job& job, const JobChange& change) {
  if (change.evidence_ref) TRY(check_evidence_ref(*change.evidence_ref));
  if (change.current_provider) job.current_provider = *change.current_provider;
  if (change.failure) {
    job.failure = *change.failure;
    // Cleaned here because write_job stores the detail as it stands; append_event cleans only the
    // text of the event.
    job.failure->detail = clean_detail(change.failure->detail);
  }
  if (change.branch) job.branch = change.branch;
  if (change.base_sha) job.base_sha = change.base_sha;
  if (change.head_sha) job.head_sha = change.head_sha;
  if (change.evidence_ref) {
    job.evidence_ref = change.evidence_ref;
    // The digest follows its reference even when the change brings none, so an old digest is never
    // left beside a new reference.
    job.evidence_sha256 = change.evidence_sha256;
  }
  if (change.deadline_ms) job.deadline_ms = change.deadline_ms;
  if (change.outcome) job.outcome = change.outcome;
  if (change.count_attempt) job.attempt_number += 1;
  if (change.count_handoff) job.handoff_count += 1;
  return {};
}

void clear_lease(model::Job& job) {
  job.lease_owner.reset();
  job.lease_expires_at_ms.reset();
}

}  // namespace

// The present owner may call this again, which renews the expiry and adds another note; the state
// does not change. With now 1000 and a ttl_ms of 500 the lease is live up to and including 1500.
Result<Lease> JobStore::acquire_lease(const std::string& tenant_id, const std::string& job_id, const std::string& owner,
                                      std::int64_t ttl_ms, std::int64_t now) {
  TRY(check_owner(owner));
  // Besides ruling out a lease that is born expired, this keeps the subtraction from INT64_MAX
  // below from overflowing on a negative value.
  if (ttl_ms < 1) return fail("Lease TTL must be positive");
  auto tx = TRY(util::Transaction::begin(db_));
  model::Job job = TRY(read_existing_job(db_, tenant_id, job_id));
  if (is_parked_or_finished(job.state)) return fail(store_error(JobStoreError::not_actionable(job.state)));
  // An expired lease still blocks other owners: only recovery, which blocks
  // the job, may take it from its holder.
  if (job.lease_owner && *job.lease_owner != owner) return fail(store_error(JobStoreError::lease_held()));
  job.lease_owner = owner;
  // A time to live that would pass the largest time never expires before it.
  job.lease_expires_at_ms = now > INT64_MAX - ttl_ms ? INT64_MAX : now + ttl_ms;
  TRY(write_job(db_, job, now));
  TRY(append_event(db_, job_id, now, model::JobEventKind::Note, std::nullopt, std::nullopt, owner, "process started"));
  TRY(tx.commit());
  return Lease{tenant_id, job_id, owner};
}

// Matching on the owner means a late release cannot free a lease that someone else holds by now;
// it changes nothing and still succeeds. The job's state stays as it is.
Result<void> JobStore::release_lease(const Lease& lease) {
  return util::execute(db_,
                       "UPDATE jobs SET lease_owner=NULL, lease_expires_at_ms=NULL "
                       "WHERE job_id=?1 AND tenant_id=?2 AND lease_owner=?3",
                       lease.job_id, lease.tenant_id, lease.owner);
}

// Checks the lease, then the move, then applies the change; an error at any step leaves row and
// event log as they were.
Result<model::Job> JobStore::advance(const Lease& lease, JobState to, const JobChange& change, std::int64_t now) {
  auto tx = TRY(util::Transaction::begin(db_));
  model::Job job = TRY(read_leased(db_, lease));
  const JobState from = job.state;
  TRY(check_transition(from, to));
  job.state = to;
  TRY(apply_change(job, change));
  // Runs after apply_change, so a provider named in the change does not survive on a job that has
  // stopped. The caller's lease ends here, and a further advance with it fails with LeaseLost.
  if (is_parked_or_finished(to)) {
    clear_lease(job);
    job.current_provider.reset();
  }
  TRY(write_job(db_, job, now));
  TRY(append_event(db_, job.job_id, now, model::JobEventKind::Transition, from, to, lease.owner, change.detail));
  model::Job stored = TRY(read_existing_job(db_, lease.tenant_id, lease.job_id));
  TRY(tx.commit());
  return stored;
}

}  // namespace corvandel::jobs::store
