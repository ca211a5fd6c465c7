/*
 * Turns a selected job row into a checked model::Job, and unsigned values into integers SQLite can
 * hold. Reading takes two stages: the columns are first copied by position into a RawJob, then the
 * texts and numbers that need a meaning are parsed and range-checked. Either stage stops at its
 * first failure, so a caller gets a whole job or an error, not a partly filled job.
 */
#include "core/base/util/integer.h"
#include "core/jobs/store/store_internal.h"

namespace corvandel::jobs::store {
namespace {

// The context is worded only on failure: every listed job reads four.
template <class T>
Result<T> narrowed(std::int64_t value, std::string_view column) {
  // The check covers both ends of T: for a std::uint32_t column, -1 and 4294967296 both fail,
  // while 4294967295 passes.
  auto number = util::checked_integer<T>(value);
  if (!number) return fail(std::move(number).error().context("stored " + std::string(column) + " is out of range"));
  return number;
}

}  // namespace

// The write-side partner of the narrowing above: 9223372036854775807 passes and
// 9223372036854775808 fails, so an id stored through here reads back as the same unsigned value.
Result<std::int64_t> sql_integer(std::uint64_t value) {
  return with_context(util::checked_integer<std::int64_t>(value), "value does not fit in SQLite");
}

// The indexes must follow the order of kJobColumns. Swapping two neighbours of the same type, such
// as base_sha and head_sha, would raise no error and silently exchange their values, so change the
// list, the indexes and RawJob together.
Result<RawJob> raw_job(const util::Statement& row) {
  RawJob raw;
  raw.job_id = TRY(util::text_column(row, 0));
  raw.tenant_id = TRY(util::text_column(row, 1));
  raw.owner = TRY(util::text_column(row, 2));
  raw.repository_id = TRY(util::integer_column(row, 3));
  raw.repository = TRY(util::text_column(row, 4));
  raw.issue_number = TRY(util::integer_column(row, 5));
  raw.natural_key = TRY(util::optional_text_column(row, 6));
  raw.issue_revision_digest = TRY(util::optional_text_column(row, 7));
  raw.policy_revision = TRY(util::optional_text_column(row, 8));
  raw.state = TRY(util::text_column(row, 9));
  raw.current_provider = TRY(util::optional_text_column(row, 10));
  raw.branch = TRY(util::optional_text_column(row, 11));
  raw.base_sha = TRY(util::optional_text_column(row, 12));
  raw.head_sha = TRY(util::optional_text_column(row, 13));
  raw.evidence_ref = TRY(util::optional_text_column(row, 14));
  raw.evidence_sha256 = TRY(util::optional_text_column(row, 15));
  raw.pr_url = TRY(util::optional_text_column(row, 16));
  raw.failure_category = TRY(util::optional_text_column(row, 17));
  raw.failure_detail = TRY(util::optional_text_column(row, 18));
  raw.attempt_number = TRY(util::integer_column(row, 19));
  raw.handoff_count = TRY(util::integer_column(row, 20));
  raw.cancel_requested_at_ms = TRY(util::optional_integer_column(row, 21));
  raw.cancel_requested_by = TRY(util::optional_text_column(row, 22));
  raw.lease_owner = TRY(util::optional_text_column(row, 23));
  raw.lease_expires_at_ms = TRY(util::optional_integer_column(row, 24));
  raw.deadline_ms = TRY(util::optional_integer_column(row, 25));
  raw.created_at_ms = TRY(util::integer_column(row, 26));
  raw.updated_at_ms = TRY(util::integer_column(row, 27));
  raw.outcome_json = TRY(util::optional_text_column(row, 28));
  return raw;
}

// Takes the raw row by value so that its strings can be moved into the job. The steps that can
// fail come before the bulk moves at the end.
Result<model::Job> job_from_raw(RawJob raw) {
  model::Job job;
  const auto state = state::parse_state(raw.state);
  if (!state) return fail("stored job state " + raw.state + " is unknown");
  job.state = *state;

  // Declared outside the block because the failure below needs it. The detail decides whether a
  // failure is set: a category stored without a detail is still checked but then dropped, and a
  // detail without a category is kept with an empty one.
  std::optional<model::FailureCategory> category;
  if (raw.failure_category) {
    category = model::parse_failure_category(*raw.failure_category);
    if (!category) return fail("stored failure category is unknown");
  }
  if (raw.failure_detail) job.failure = model::JobFailure::make(category, std::move(*raw.failure_detail));

  job.repository_id = TRY(narrowed<std::uint64_t>(raw.repository_id, "repository_id"));
  job.issue_number = TRY(narrowed<std::uint64_t>(raw.issue_number, "issue_number"));
  // The table's CHECK only rules out negative counts, so 4294967296 can be stored and is refused
  // here.
  job.attempt_number = TRY(narrowed<std::uint32_t>(raw.attempt_number, "attempt_number"));
  job.handoff_count = TRY(narrowed<std::uint32_t>(raw.handoff_count, "handoff_count"));
  if (raw.outcome_json) {
    job.outcome = TRY_CONTEXT(model::read_outcome(*raw.outcome_json), "stored job outcome is not valid JSON");
  }
  // Derived on each read from the state and the request time, not stored in a column of its own;
  // job.state must already be set.
  job.cancellation = model::cancellation_of(job.state, raw.cancel_requested_at_ms);

  job.job_id = std::move(raw.job_id);
  job.tenant_id = std::move(raw.tenant_id);
  job.owner = std::move(raw.owner);
  job.repository = std::move(raw.repository);
  job.natural_key = std::move(raw.natural_key);
  job.issue_revision_digest = std::move(raw.issue_revision_digest);
  job.policy_revision = std::move(raw.policy_revision);
  job.current_provider = std::move(raw.current_provider);
  job.branch = std::move(raw.branch);
  job.base_sha = std::move(raw.base_sha);
  job.head_sha = std::move(raw.head_sha);
  job.evidence_ref = std::move(raw.evidence_ref);
  job.evidence_sha256 = std::move(raw.evidence_sha256);
  job.pr_url = std::move(raw.pr_url);
  job.cancel_requested_at_ms = raw.cancel_requested_at_ms;
  job.cancel_requested_by = std::move(raw.cancel_requested_by);
  job.lease_owner = std::move(raw.lease_owner);
  job.lease_expires_at_ms = raw.lease_expires_at_ms;
  job.deadline_ms = raw.deadline_ms;
  job.created_at_ms = raw.created_at_ms;
  job.updated_at_ms = raw.updated_at_ms;
  return job;
}

Result<model::Job> job_from_row(const util::Statement& row) {
  auto raw = raw_job(row);
  if (!raw) return fail(std::move(raw).error());
  return job_from_raw(std::move(*raw));
}

}  // namespace corvandel::jobs::store
