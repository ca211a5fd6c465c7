// The records of a maintenance job as the job store keeps them and the
// maintenance tools read them, with the three small services every writer
// of jobs uses: the job id, the natural key and the clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/jobs/state/state.h"

namespace corvandel::jobs {

// The current UTC time in whole milliseconds since the Unix epoch. The job
// store never reads the clock itself: its callers pass this in as `now`.
std::int64_t now_ms();

}  // namespace corvandel::jobs

namespace corvandel::jobs::model {

using state::JobState;

// Why a job failed; the order is the value order.
enum class FailureCategory {
  Authentication,
  Authorization,
  TenantIsolation,
  RepositoryAccess,
  GitOperation,
  MergeConflict,
  ProviderInstallation,
  ProviderAuthentication,
  ProviderLimit,
  ProviderTimeout,
  ProviderFailure,
  Network,
  ChecksFailure,
  EvidenceFailure,
  PrCreationFailure,
  Configuration,
  Internal,
  ReproductionNotFailing,
  PolicyViolation,
  Interrupted,
  JobTimeout,
};
inline constexpr std::size_t kFailureCategoryCount = 21;

std::string_view failure_category_name(FailureCategory category);
std::optional<FailureCategory> parse_failure_category(std::string_view text);

// A failure of a job. Only `category` and `detail` are stored; the remedy and
// the retry flag follow from the category every time a failure is built.
struct JobFailure {
  std::string detail;
  std::string remedy;
  bool retry_safe = false;
  std::optional<FailureCategory> category;

  // Takes remedy and retry flag from the category (no category has its own).
  static JobFailure make(std::optional<FailureCategory> category, std::string detail);

  bool operator==(const JobFailure&) const = default;
};

// The remedy and retry flag of a category, or of a failure without one.
std::string_view failure_remedy(std::optional<FailureCategory> category);
bool failure_retry_safe(std::optional<FailureCategory> category);

// Why a run waits for a provider.
struct ProviderWait {
  std::string limited_provider;
  std::string category;  // free text, not a FailureCategory
  std::optional<std::int64_t> resets_at_ms;
  std::string how_to_resume;
  bool max_handoffs_reached = false;
  std::vector<std::string> skipped;

  bool operator==(const ProviderWait&) const = default;
};

// The result of the last run of a job, stored as JSON in `outcome_json`.
struct JobOutcome {
  bool succeeded = false;
  std::string summary;
  std::optional<std::string> failed_step;
  std::vector<std::string> providers;
  bool handoff_occurred = false;
  std::uint32_t handoffs = 0;
  std::vector<std::string> checks_passed;
  std::vector<std::string> checks_failed;
  std::optional<std::string> evidence_ref;
  std::optional<std::string> evidence_sha256;
  bool pr_created = false;
  std::optional<std::string> pr_url;
  std::optional<ProviderWait> waiting;

  bool operator==(const JobOutcome&) const = default;
};

// Compact JSON, keys in the record's order; an absent `waiting` is left out,
// every other absent value written as null.
std::string write_outcome(const JobOutcome& outcome);
// One JSON object (whitespace may follow); keys in any order, unknown keys
// ignored, a repeated or missing required key refused with its name.
[[nodiscard]] Result<JobOutcome> read_outcome(std::string_view text);

enum class JobEventKind { Created, Transition, CancelRequested, Retry, Recovered, Migrated, Note };
std::string_view event_kind_name(JobEventKind kind);
std::optional<JobEventKind> parse_event_kind(std::string_view text);

// One row of a job's append-only audit log.
struct JobEvent {
  std::uint64_t seq = 0;  // 1 for a job's first event
  std::int64_t at_ms = 0;
  JobEventKind kind = JobEventKind::Note;
  std::optional<JobState> from_state;
  std::optional<JobState> to_state;
  std::string actor;
  std::string detail;

  bool operator==(const JobEvent&) const = default;
};

// "running" means the attempt has not ended.
enum class AttemptOutcome { Running, Completed, Limited, Failed, TimedOut, Cancelled, Interrupted };
std::string_view attempt_outcome_name(AttemptOutcome outcome);
std::optional<AttemptOutcome> parse_attempt_outcome(std::string_view text);

// One turn of one provider within one attempt of a job.
struct JobAttempt {
  std::uint32_t attempt_number = 1;
  std::uint32_t turn = 1;
  std::string provider;
  std::optional<std::string> cli_version;
  std::optional<std::string> session_ref;
  std::int64_t started_at_ms = 0;
  std::optional<std::int64_t> finished_at_ms;
  AttemptOutcome outcome = AttemptOutcome::Running;
  std::optional<FailureCategory> failure_category;
  std::string detail;
  std::optional<std::int64_t> resets_at_ms;
  std::optional<std::string> provider_outcome;

  bool operator==(const JobAttempt&) const = default;
};

// A job's cancellation as callers see it; derived when a job is read.
enum class CancellationState { NotRequested, Requested, Cancelled };
std::string_view cancellation_name(CancellationState cancellation);
CancellationState cancellation_of(JobState state, std::optional<std::int64_t> cancel_requested_at_ms);
void to_json(nlohmann::json& json, CancellationState cancellation);
void to_json(nlohmann::ordered_json& json, CancellationState cancellation);

// One maintenance job: one row of `jobs`, fields in column order.
struct Job {
  std::string job_id;
  std::string tenant_id = "local";
  std::string owner;
  std::uint64_t repository_id = 0;
  std::string repository;
  std::uint64_t issue_number = 0;
  std::optional<std::string> natural_key;
  std::optional<std::string> issue_revision_digest;
  std::optional<std::string> policy_revision;
  JobState state = JobState::Queued;
  std::optional<std::string> current_provider;
  std::optional<std::string> branch;
  std::optional<std::string> base_sha;
  std::optional<std::string> head_sha;
  std::optional<std::string> evidence_ref;
  std::optional<std::string> evidence_sha256;
  std::optional<std::string> pr_url;
  std::optional<JobFailure> failure;
  std::uint32_t attempt_number = 0;
  std::uint32_t handoff_count = 0;
  std::optional<std::int64_t> cancel_requested_at_ms;
  std::optional<std::string> cancel_requested_by;
  std::optional<std::string> lease_owner;
  std::optional<std::int64_t> lease_expires_at_ms;
  std::optional<std::int64_t> deadline_ms;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  std::optional<JobOutcome> outcome;
  CancellationState cancellation = CancellationState::NotRequested;  // never stored

  bool operator==(const Job&) const = default;
};

// A request to create a job; each field fills the `jobs` column of its name,
// except the idempotency key, which is kept beside the job.
struct NewJob {
  std::string tenant_id;
  std::string owner;
  std::string repository;
  std::optional<std::string> natural_key;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> issue_revision_digest;
  std::optional<std::string> policy_revision;
  std::optional<std::string> branch;
  std::uint64_t repository_id = 0;
  std::uint64_t issue_number = 0;
};

// "job-" and 32 lower-case hexadecimal digits of a random (version 4) UUID.
std::string new_job_id();

// What ties a job to one revision of one issue under one policy.
struct NaturalKey {
  std::uint64_t repository_id = 0;
  std::uint64_t issue_number = 0;
  std::string issue_revision_digest;
  std::string policy_revision;

  bool operator==(const NaturalKey&) const = default;
};

// "repo_id:issue:revision_digest:policy_revision", the numbers in decimal.
std::string natural_key_text(const NaturalKey& key);
// The policy revision is everything after the third ":" and may hold ":"
// itself; the structure is checked before either number is read.
[[nodiscard]] Result<NaturalKey> parse_natural_key(std::string_view text);

}  // namespace corvandel::jobs::model
