/*
 * Builds the store's refusals, words them and carries them inside the general Error value. A
 * factory sets the kind and the details that belong to it, text() reads those details back into a
 * sentence, and store_error attaches both to an Error from which find_store_error recovers the
 * typed value.
 */
#include "core/jobs/store/store_error.h"

#include <array>

namespace corvandel::jobs::store {

// Like the other factories, fills only its own kind's field. The rest keep their defaults, which
// matters because equality compares all fields.
JobStoreError JobStoreError::idempotency_conflict(std::string existing_job_id) {
  JobStoreError error{Kind::IdempotencyConflict};
  error.existing_job_id = std::move(existing_job_id);
  return error;
}

JobStoreError JobStoreError::invalid_transition(state::JobState from, state::JobState to) {
  JobStoreError error{Kind::InvalidTransition};
  error.from = from;
  error.to = to;
  return error;
}

JobStoreError JobStoreError::retry_limit(std::uint32_t max_attempts) {
  JobStoreError error{Kind::RetryLimit};
  error.max_attempts = max_attempts;
  return error;
}

JobStoreError JobStoreError::not_actionable(state::JobState state) {
  JobStoreError error{Kind::NotActionable};
  error.state = state;
  return error;
}

// Reads only the fields that belong to the kind; retry_limit(3) gives "the job already used its 3
// attempts".
std::string JobStoreError::text() const {
  switch (kind) {
    case Kind::NotFound:
      return "job not found";
    case Kind::IdempotencyConflict:
      return "the idempotency key is already used by job " + existing_job_id + " for a different request";
    case Kind::InvalidTransition:
      return "a job cannot move from " + std::string(state::state_name(from)) + " to " +
             std::string(state::state_name(to));
    case Kind::LeaseHeld:
      return "another process is running this job";
    case Kind::LeaseLost:
      return "this process no longer holds the job";
    case Kind::Running:
      return "the job is running; cancel it before retrying";
    case Kind::RetryLimit:
      return "the job already used its " + std::to_string(max_attempts) + " attempts";
    case Kind::NotActionable:
      return "the job is " + std::string(state::state_name(state));
    case Kind::TenantMismatch:
      return "the branch's draft PR belongs to another tenant";
  }
  // Reached only if kind holds a value outside the enumerators. With no default case, compilers
  // can warn when a new kind is not handled above.
  return "job not found";
}

// The enumerator's number is the index: Running is 5 and picks the sixth name. A new kind needs
// its name at the same position and a larger array.
std::string_view kind_name(JobStoreError::Kind kind) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "NotFound", "IdempotencyConflict", "InvalidTransition", "LeaseHeld",      "LeaseLost",
      "Running",  "RetryLimit",          "NotActionable",     "TenantMismatch",
  };
  return kNames[static_cast<std::size_t>(kind)];
}

Error store_error(JobStoreError error) {
  // The text must be taken before the error is moved into the cause, because it reads the error's
  // fields.
  std::string message = error.text();
  return Error::with_cause(std::move(error), std::move(message));
}

const JobStoreError* find_store_error(const Error& error) { return error.find<JobStoreError>(); }

}  // namespace corvandel::jobs::store
