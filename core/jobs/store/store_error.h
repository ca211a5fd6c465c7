// The job store's typed refusals. Each travels as the typed cause of the
// store's error value (`error.find<JobStoreError>()` finds it however much
// context callers add), with its text as that layer's message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/jobs/state/state.h"

namespace corvandel::jobs::store {

struct JobStoreError {
  // In this order; `kind_name` gives the case names callers report.
  enum class Kind {
    NotFound,
    IdempotencyConflict,
    InvalidTransition,
    LeaseHeld,
    LeaseLost,
    Running,
    RetryLimit,
    NotActionable,
    TenantMismatch,
  };

  Kind kind = Kind::NotFound;
  std::string existing_job_id;                      // IdempotencyConflict
  state::JobState from = state::JobState::Queued;   // InvalidTransition
  state::JobState to = state::JobState::Queued;     // InvalidTransition
  std::uint32_t max_attempts = 0;                   // RetryLimit
  state::JobState state = state::JobState::Queued;  // NotActionable

  static JobStoreError not_found() { return {Kind::NotFound}; }
  static JobStoreError idempotency_conflict(std::string existing_job_id);
  static JobStoreError invalid_transition(state::JobState from, state::JobState to);
  static JobStoreError lease_held() { return {Kind::LeaseHeld}; }
  static JobStoreError lease_lost() { return {Kind::LeaseLost}; }
  static JobStoreError running() { return {Kind::Running}; }
  static JobStoreError retry_limit(std::uint32_t max_attempts);
  static JobStoreError not_actionable(state::JobState state);
  static JobStoreError tenant_mismatch() { return {Kind::TenantMismatch}; }

  // "a job cannot move from checking to queued", states by their text forms.
  std::string text() const;

  bool operator==(const JobStoreError&) const = default;
};

// "NotFound", "IdempotencyConflict", ...
std::string_view kind_name(JobStoreError::Kind kind);

// The error value carrying the refusal, its text as the message.
Error store_error(JobStoreError error);
// The refusal anywhere in the chain, or nullptr.
const JobStoreError* find_store_error(const Error& error);

}  // namespace corvandel::jobs::store
