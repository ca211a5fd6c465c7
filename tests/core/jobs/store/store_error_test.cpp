/*
 * Checks the texts and kind names of the store's typed errors, and that a typed error survives
 * being wrapped in a general Error. Each case is wrapped with two contexts, printed, and then
 * recovered with find_store_error.
 */
#include "core/jobs/store/store_error.h"

#include <gtest/gtest.h>

namespace corvandel::jobs::store {
namespace {

using state::JobState;

TEST(JobStoreError, EachCasePrintsItsTextAndIsFoundUnderAnyContext) {
  struct Case {
    JobStoreError error;
    const char* name;
    const char* text;
  };
  // States print in their stored snake_case form, and the retry limit prints as unsigned:
  // 4294967295 does not become -1.
  const Case cases[] = {
      {JobStoreError::not_found(), "NotFound", "job not found"},
      {JobStoreError::idempotency_conflict("job-1"), "IdempotencyConflict",
       "the idempotency key is already used by job job-1 for a different request"},
      {JobStoreError::invalid_transition(JobState::Checking, JobState::Queued), "InvalidTransition",
       "a job cannot move from checking to queued"},
      {JobStoreError::invalid_transition(JobState::WaitingForProvider, JobState::TimedOut), "InvalidTransition",
       "a job cannot move from waiting_for_provider to timed_out"},
      {JobStoreError::lease_held(), "LeaseHeld", "another process is running this job"},
      {JobStoreError::lease_lost(), "LeaseLost", "this process no longer holds the job"},
      {JobStoreError::running(), "Running", "the job is running; cancel it before retrying"},
      {JobStoreError::retry_limit(5), "RetryLimit", "the job already used its 5 attempts"},
      {JobStoreError::retry_limit(4294967295u), "RetryLimit", "the job already used its 4294967295 attempts"},
      {JobStoreError::not_actionable(JobState::EvidenceGenerating), "NotActionable", "the job is evidence_generating"},
      {JobStoreError::tenant_mismatch(), "TenantMismatch", "the branch's draft PR belongs to another tenant"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(kind_name(c.error.kind), c.name);
    const Error error = store_error(c.error).context("advancing job").context("maint_run_task");
    // The context added last is printed first.
    EXPECT_EQ(error.full_message(), std::string("maint_run_task: advancing job: ") + c.text);
    const JobStoreError* found = find_store_error(error);
    ASSERT_NE(found, nullptr) << c.text;
    // The recovered error equals the original in full, not just in kind, so callers can still read
    // details such as the job id.
    EXPECT_EQ(*found, c.error);
  }
  // The text equals that of not_found, but a plain message carries no typed error, so the search
  // goes by type and returns null.
  EXPECT_EQ(find_store_error(Error::msg("job not found")), nullptr);
}

}  // namespace
}  // namespace corvandel::jobs::store
