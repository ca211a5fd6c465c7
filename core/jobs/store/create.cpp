// Creating jobs idempotently: one job per idempotency key, per natural key,
// and per open issue.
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

// Runs before the transaction is opened, so a malformed request is refused without touching the
// database.
Result<void> check_new_job(const model::NewJob& request) {
  TRY(check_tenant_id(request.tenant_id));
  TRY(check_owner(request.owner));
  TRY(check_repository(request.repository));
  if (request.issue_number == 0) return fail("Issue number must be positive");
  // Both conversions are made only for their refusal; the results are dropped and the numbers
  // converted again at the insert.
  TRY(sql_integer(request.repository_id));
  TRY(sql_integer(request.issue_number));
  // Parsed only to refuse a malformed key. The text itself is what gets stored and looked up.
  if (request.natural_key) TRY(model::parse_natural_key(*request.natural_key));
  if (request.idempotency_key) TRY(check_idempotency_key(*request.idempotency_key));
  return {};
}

// The first column of the first row, or none when the query finds nothing. The text goes into an
// owned string because the statement ends with this function.
Result<std::optional<std::string>> first_text(util::Statement stmt) {
  if (TRY(stmt.step()) == util::StepResult::Done) return std::optional<std::string>();
  return std::optional<std::string>(stmt.column_text(0));
}

// Needs request.idempotency_key to be set. The tenant is part of the lookup, so the same key used
// by two tenants names two separate bindings.
Result<std::optional<std::string>> job_for_idempotency_key(util::Database& db, const model::NewJob& request) {
  return first_text(TRY(util::prepare(db, "SELECT job_id FROM job_idempotency WHERE tenant_id=?1 AND idempotency_key=?2",
                                      request.tenant_id, *request.idempotency_key)));
}

Result<std::optional<std::string>> job_for_natural_key(util::Database& db, const model::NewJob& request) {
  return first_text(TRY(util::prepare(db, "SELECT job_id FROM jobs WHERE tenant_id=?1 AND natural_key=?2",
                                      request.tenant_id, *request.natural_key)));
}

// The natural key goes first because it is the more exact match, and its query does not filter on
// state, so even a finished job is found. Only when it is absent or unmatched does an open job for
// the same issue count.
Result<std::optional<std::string>> existing_job_id(util::Database& db, const model::NewJob& request) {
  if (request.natural_key) {
    if (auto found = TRY(job_for_natural_key(db, request))) return found;
  }
  return open_job_for_issue(db, request.tenant_id, request.repository, request.issue_number);
}

// Must run inside the caller's transaction: the job row, the key binding and the creation event
// belong together, and a failure part way must not leave a job without its first event.
Result<std::string> insert_new_job(util::Database& db, const model::NewJob& request, std::int64_t now) {
  std::string job_id = model::new_job_id();
  TRY(util::execute(db,
                    "INSERT INTO jobs (job_id, tenant_id, owner, repository_id, repository, issue_number, natural_key, "
                    "issue_revision_digest, policy_revision, state, branch, created_at_ms, updated_at_ms) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                    job_id, request.tenant_id, request.owner, TRY(sql_integer(request.repository_id)),
                    request.repository, TRY(sql_integer(request.issue_number)), request.natural_key,
                    request.issue_revision_digest, request.policy_revision,
                    std::string(state::state_name(JobState::Queued)), request.branch, now, now));
  if (request.idempotency_key) TRY(insert_idempotency(db, request.tenant_id, *request.idempotency_key, job_id, now));
  TRY(append_event(db, job_id, now, model::JobEventKind::Created, std::nullopt, JobState::Queued, request.owner,
                   request.repository + " issue #" + std::to_string(request.issue_number)));
  return job_id;
}

}  // namespace

// The lookups and the insert share one transaction, so no other writer can add a matching job
// between them. The flag in the result is true only when this call created the job.
Result<CreatedJob> JobStore::create_or_get(const model::NewJob& request, std::int64_t now) {
  TRY(check_new_job(request));
  auto tx = TRY(util::Transaction::begin(db_));
  if (request.idempotency_key) {
    if (auto bound = TRY(job_for_idempotency_key(db_, request))) {
      model::Job job = TRY(read_existing_job(db_, request.tenant_id, *bound));
      // A key bound to issue 7 and sent again for issue 8 is a conflict. Only the repository and
      // issue are compared; a different owner or branch still returns the existing job.
      if (job.repository != request.repository || job.issue_number != request.issue_number) {
        return fail(store_error(JobStoreError::idempotency_conflict(job.job_id)));
      }
      TRY(tx.commit());
      return CreatedJob{std::move(job), false};
    }
  }
  if (auto existing = TRY(existing_job_id(db_, request))) {
    // The job was found by another route, so the new key is bound to it as well. A repeat with
    // this key then stops at the first lookup.
    if (request.idempotency_key) TRY(insert_idempotency(db_, request.tenant_id, *request.idempotency_key, *existing, now));
    model::Job job = TRY(read_existing_job(db_, request.tenant_id, *existing));
    TRY(tx.commit());
    return CreatedJob{std::move(job), false};
  }
  const std::string job_id = TRY(insert_new_job(db_, request, now));
  // Read back rather than built from the request, so the caller also sees the values the table
  // filled in for columns the insert did not name.
  auto job = TRY(read_job(db_, request.tenant_id, job_id));
  if (!job) return fail("job was not stored");
  TRY(tx.commit());
  return CreatedJob{std::move(*job), true};
}

}  // namespace corvandel::jobs::store
