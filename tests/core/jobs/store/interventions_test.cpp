// Retry, cancellation and recovery: changes made for a person or for the
// system, each all or nothing.
#include "tests/core/jobs/store/job_fixture.h"

namespace corvandel::jobs::store::testing {
namespace {

// Adds rows by plain SQL, so a test can start from attempts with chosen results without running
// any. The ASSERT macros end just the helper they stand in: a failed insert is reported, but the
// test body goes on.
class Interventions : public StoreTest {
 protected:
  // A first-version claim of the natural key 12:7:<digest>:v1 with attempts
  // of the given results.
  void add_claim(const std::vector<std::string>& results) {
    auto& db = store.db();
    ASSERT_TRUE(util::execute(db,
                                         "INSERT INTO maintenance_claims (repository_id, issue_number, "
                                         "admitted_issue_digest, policy_version, worker_id, claimed_at_ms) "
                                         "VALUES (12, 7, ?1, 'v1', 'w1', 10)",
                                         kDigest)
                    .has_value());
    for (std::size_t i = 0; i < results.size(); ++i) {
      // Attempt numbers start at 1, so the results "failed", "uncertain" become attempts 1 and 2
      // of the one claim.
      ASSERT_TRUE(util::execute(
                      db,
                      "INSERT INTO maintenance_attempts (repository_id, issue_number, admitted_issue_digest, "
                      "policy_version, attempt_number, policy_revision, publish_intent, head_sha, evidence_digest, "
                      "result) VALUES (12, 7, ?1, 'v1', ?2, 'r1', 'none', ?3, ?4, ?5)",
                      kDigest, static_cast<std::int64_t>(i + 1), std::string(40, 'a'), std::string(64, 'e'),
                      results[i])
                      .has_value());
    }
  }
  // Gives the job the key that spells out the four columns add_claim writes: repository 12, issue
  // 7, the digest and v1. Retry and recovery find the claim's attempts through this key, so both
  // helpers must change together.
  model::Job create_with_claim_key() {
    model::NewJob asked = request();
    asked.natural_key = "12:7:" + kDigest + ":v1";
    return create(asked);
  }
  // Turn is fixed at 1 and shares the table's primary key with the job and attempt number, so two
  // calls for one job need different numbers.
  void add_attempt(const model::Job& job, int number, const std::string& outcome) {
    ASSERT_TRUE(util::execute(store.db(),
                                         "INSERT INTO job_attempts (job_id, attempt_number, turn, provider, "
                                         "started_at_ms, outcome) VALUES (?1, ?2, 1, 'claude', 100, ?3)",
                                         job.job_id, static_cast<std::int64_t>(number), outcome)
                    .has_value());
  }

  const std::string kDigest = std::string(64, 'd');
};

// One job passes through five states in turn. Each round first refills the columns that the
// previous retry cleared, so the checks below prove a fresh clearing and not a leftover.
TEST_F(Interventions, RetryPutsAParkedOrFinishedJobBackInTheQueue) {
  const model::Job job = create();
  for (JobState state : {JobState::WaitingForProvider, JobState::Failed, JobState::Cancelled, JobState::TimedOut,
                         JobState::Blocked}) {
    put_in(job, state);
    // The job id is bound as ?1 by update(), so the first extra value is ?2. Attempt 4 is the
    // highest count that still passes the limit of 5 given to retry below.
    update(job,
           "attempt_number=4, handoff_count=2, failure_category='network', failure_detail='down', "
           "cancel_requested_at_ms=5, cancel_requested_by='bob', lease_owner='gone', lease_expires_at_ms=6, "
           "deadline_ms=7, current_provider='codex', head_sha='h', pr_url='u', outcome_json=?2",
           model::write_outcome(model::JobOutcome{}));
    const model::Job retried = store.retry("local", job.job_id, "alice", 5, 3000).value();
    EXPECT_EQ(retried.state, JobState::Queued) << state::state_name(state);
    EXPECT_FALSE(retried.failure.has_value());
    EXPECT_FALSE(retried.cancel_requested_at_ms.has_value());
    EXPECT_FALSE(retried.cancel_requested_by.has_value());
    EXPECT_FALSE(retried.lease_owner.has_value());
    EXPECT_FALSE(retried.lease_expires_at_ms.has_value());
    EXPECT_FALSE(retried.deadline_ms.has_value());
    EXPECT_FALSE(retried.current_provider.has_value());
    EXPECT_FALSE(retried.outcome.has_value());
    // Counters and the work done so far survive a retry. The count stays at 4 instead of starting
    // over, otherwise the attempt limit would mean nothing.
    EXPECT_EQ(retried.attempt_number, 4u);
    EXPECT_EQ(retried.handoff_count, 2u);
    EXPECT_EQ(retried.head_sha, "h");
    EXPECT_EQ(retried.pr_url, "u");
    EXPECT_EQ(retried.cancellation, model::CancellationState::NotRequested);
    // put_in writes no event, so creation is event 1 and the five retries add 2 to 6. The event
    // count therefore equals the newest sequence number.
    EXPECT_EQ(events_of(job).back(), (model::JobEvent{events_of(job).size(), 3000, model::JobEventKind::Retry, state,
                                                      JobState::Queued, "alice", "retry requested"}));
  }
}

TEST_F(Interventions, RetryRefusesARunningJobOrOneOutOfAttempts) {
  const model::Job job = create();
  // No lease is set in these rounds, so the refusal comes from the state alone.
  for (JobState active : {JobState::Claimed, JobState::Running, JobState::OpeningPr, JobState::Resumed}) {
    put_in(job, active);
    auto refused = store.retry("local", job.job_id, "alice", 5, 3000);
    ASSERT_NE(refusal(refused), nullptr);
    EXPECT_EQ(refused.error().message(), "the job is running; cancel it before retrying");
  }
  put_in(job, JobState::Failed);
  // Five attempts against a limit of 5 leave none to spend, whereas 4 passed in the test above.
  update(job, "attempt_number=5");
  auto spent = store.retry("local", job.job_id, "alice", 5, 3000);
  ASSERT_NE(refusal(spent), nullptr);
  EXPECT_EQ(*refusal(spent), JobStoreError::retry_limit(5));
  EXPECT_EQ(reread(job).state, JobState::Failed);
  EXPECT_EQ(events_of(job).size(), 1u);

  auto missing = store.retry("local", "job-0123456789abcdef", "alice", 5, 3000);
  ASSERT_NE(refusal(missing), nullptr);
  EXPECT_EQ(refusal(missing)->kind, JobStoreError::Kind::NotFound);
  // The job is still failed with its attempts spent, so getting the message about the name shows
  // that the actor is checked before the limit.
  auto bad_actor = store.retry("local", job.job_id, "", 5, 3000);
  ASSERT_FALSE(bad_actor.has_value());
  EXPECT_EQ(bad_actor.error().message(), "Owner must be 1–128 visible ASCII characters");
}

// Callers get a success with the job as it was, not a refusal, so asking for a retry twice does no
// harm and adds no event.
TEST_F(Interventions, RetryOfAQueuedOrCompletedJobChangesNothing) {
  const model::Job job = create();
  for (JobState state : {JobState::Queued, JobState::Admitted, JobState::Completed}) {
    put_in(job, state);
    const model::Job before = reread(job);
    EXPECT_EQ(store.retry("local", job.job_id, "alice", 5, 3000).value(), before);
  }
  EXPECT_EQ(events_of(job).size(), 1u);
}

TEST_F(Interventions, RetryClosesTheIssuesUncertainFirstVersionAttempts) {
  add_claim({"failed", "uncertain", "succeeded", "uncertain"});
  const model::Job job = create_with_claim_key();
  put_in(job, JobState::Blocked);
  ASSERT_TRUE(store.retry("local", job.job_id, "alice", 5, 3000).has_value());
  // The text counts the attempts changed by this call, not the failed ones in total.
  EXPECT_EQ(events_of(job).back().detail, "retry requested; closed 2 unknown claim attempt(s) as failed");
  // One attempt was failed from the start and the two uncertain ones join it, which makes 3; the
  // succeeded one has to stay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM maintenance_attempts WHERE result='failed'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM maintenance_attempts WHERE result='succeeded'"), 1);
}

TEST_F(Interventions, CancellingAJobNobodyHoldsEndsItAtOnce) {
  const model::Job job = create();
  // These columns feed the outcome checked below; the provider is set so that its clearing can be
  // seen.
  update(job, "handoff_count=2, evidence_ref='ev', evidence_sha256='d', pr_url='https://x/pr/1', current_provider='c'");
  const model::Job cancelled = store.request_cancel("local", job.job_id, "alice", 3000).value();
  EXPECT_EQ(cancelled.state, JobState::Cancelled);
  EXPECT_EQ(cancelled.cancellation, model::CancellationState::Cancelled);
  EXPECT_EQ(cancelled.cancel_requested_at_ms, 3000);
  EXPECT_EQ(cancelled.cancel_requested_by, "alice");
  EXPECT_FALSE(cancelled.current_provider.has_value());
  model::JobOutcome expected;
  // The summary names the state the job was in before the cancellation, not the one it ends in.
  expected.summary = "cancelled by alice while queued";
  expected.evidence_ref = "ev";
  expected.evidence_sha256 = "d";
  expected.pr_url = "https://x/pr/1";
  // Neither flag has a column of its own: the stored PR URL yields pr_created, and the handoff
  // count of 2 yields handoff_occurred.
  expected.pr_created = true;
  expected.handoffs = 2;
  expected.handoff_occurred = true;
  EXPECT_EQ(cancelled.outcome, expected);
  // A single transition covers the whole cancellation. No separate request event comes first, so
  // the sequence number is 2.
  EXPECT_EQ(events_of(job).back(), (model::JobEvent{2, 3000, model::JobEventKind::Transition, JobState::Queued,
                                                    JobState::Cancelled, "alice",
                                                    "cancelled before any process picked it up again"}));
}

TEST_F(Interventions, CancellingAHeldJobAsksItsProcessToStop) {
  const model::Job job = create();
  // Taken at 2000 for 1000 ms, the lease runs to 3000. The first request below falls exactly on
  // that edge, and the second, at 3001, just past it.
  ASSERT_TRUE(store.acquire_lease("local", job.job_id, "run-1", 1000, 2000).has_value());
  put_in(job, JobState::Running);
  // Expiring exactly now still counts as held.
  const model::Job asked = store.request_cancel("local", job.job_id, "alice", 3000).value();
  EXPECT_EQ(asked.state, JobState::Running);
  EXPECT_EQ(asked.cancellation, model::CancellationState::Requested);
  EXPECT_EQ(asked.lease_owner, "run-1");
  // Event 3 follows the creation and the note of the lease. It has no target state because the job
  // stays running until its process reacts.
  EXPECT_EQ(events_of(job).back(), (model::JobEvent{3, 3000, model::JobEventKind::CancelRequested, JobState::Running,
                                                    std::nullopt, "alice",
                                                    "the running process stops at its next checkpoint"}));
  // A later request keeps the first actor and time; once the lease ran
  // out the job is cancelled at once.
  const model::Job ended = store.request_cancel("local", job.job_id, "bob", 3001).value();
  EXPECT_EQ(ended.state, JobState::Cancelled);
  EXPECT_EQ(ended.cancel_requested_at_ms, 3000);
  EXPECT_EQ(ended.cancel_requested_by, "alice");
  EXPECT_FALSE(ended.lease_owner.has_value());
  // The outcome names bob, whose call ended the job, while the request fields above keep alice,
  // who asked first.
  EXPECT_EQ(ended.outcome->summary, "cancelled by bob while running");
}

TEST_F(Interventions, AnOwnerWithoutExpiryDoesNotHoldOffACancellation) {
  const model::Job job = create();
  put_in(job, JobState::Blocked);
  // The expiry stays NULL, a pairing acquire_lease does not leave since it sets both columns.
  // Cancelling treats such an owner as no holder; otherwise the job could wait forever for a
  // process that is gone.
  update(job, "lease_owner='elsewhere'");
  const model::Job cancelled = store.request_cancel("local", job.job_id, "alice", 3000).value();
  EXPECT_EQ(cancelled.state, JobState::Cancelled);
  EXPECT_FALSE(cancelled.lease_owner.has_value());
}

TEST_F(Interventions, CancellingAFinishedJobChangesNothing) {
  const model::Job job = create();
  // Blocked is not in this list because it is no end state for a cancellation: the test above
  // cancels a blocked job.
  for (JobState state : {JobState::Completed, JobState::Failed, JobState::Cancelled, JobState::TimedOut}) {
    put_in(job, state);
    const model::Job before = reread(job);
    EXPECT_EQ(store.request_cancel("local", job.job_id, "alice", 3000).value(), before);
  }
  EXPECT_EQ(events_of(job).size(), 1u);
}

TEST_F(Interventions, RecoveryBlocksOpenJobsWhoseHolderIsGone) {
  add_claim({"uncertain"});
  // Five jobs stand for five cases, judged against a clock of 3000. The claim belongs to issue 7,
  // so the other jobs take issues 8 to 11.
  const model::Job lapsed = create_with_claim_key();
  const model::Job current = create(8);
  const model::Job at_edge = create(9);
  const model::Job parked = create(10);
  const model::Job endless = create(11);
  put_in(lapsed, JobState::Preparing);
  // One millisecond before the recovery time is enough to count as lapsed.
  update(lapsed, "lease_owner='run-1', lease_expires_at_ms=2999, current_provider='claude'");
  add_attempt(lapsed, 1, "running");
  // Already finished, so recovery must leave it alone; attempt 1 is the one still open.
  add_attempt(lapsed, 2, "completed");
  update(current, "lease_owner='run-2', lease_expires_at_ms=4000");
  // Equal to the recovery time and still held, the same edge that request_cancel uses.
  update(at_edge, "lease_owner='run-3', lease_expires_at_ms=3000");
  put_in(parked, JobState::WaitingForProvider);
  update(parked, "lease_owner='run-4', lease_expires_at_ms=1");
  // Only another writer leaves an owner without expiry; nothing else
  // would ever free such a job.
  put_in(endless, JobState::Running);
  update(endless, "lease_owner='run-5'");

  const auto blocked = store.recover(3000).value();
  // Lists just the jobs that were blocked. The parked job loses its stale lease too, yet is left
  // out because its state stays the same.
  EXPECT_EQ(blocked, (std::vector<std::string>{lapsed.job_id, endless.job_id}));

  const model::Job recovered = reread(lapsed);
  EXPECT_EQ(recovered.state, JobState::Blocked);
  EXPECT_FALSE(recovered.lease_owner.has_value());
  EXPECT_FALSE(recovered.current_provider.has_value());
  // The stored detail carries the real job id, ready to copy, while the remedy checked below has a
  // placeholder in its place.
  const std::string detail = "the process running this job stopped while preparing; retry with `corvandel maint retry " +
                             lapsed.job_id + "`";
  EXPECT_EQ(recovered.failure, model::JobFailure::make(model::FailureCategory::Interrupted, detail));
  EXPECT_EQ(recovered.failure->remedy, "Retry the job with `corvandel maint retry <job>`.");
  EXPECT_EQ(events_of(lapsed).back(), (model::JobEvent{2, 3000, model::JobEventKind::Recovered, JobState::Preparing,
                                                       JobState::Blocked, "corvandel", detail}));
  const auto attempts = store.attempts("local", lapsed.job_id).value();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].outcome, model::AttemptOutcome::Interrupted);
  EXPECT_EQ(attempts[0].finished_at_ms, 3000);
  EXPECT_EQ(attempts[0].failure_category, model::FailureCategory::Interrupted);
  EXPECT_EQ(attempts[1].outcome, model::AttemptOutcome::Completed);
  // The claim's uncertain attempt is closed as in a retry, found through the natural key of the
  // lapsed job.
  EXPECT_EQ(count("SELECT COUNT(*) FROM maintenance_attempts WHERE result='uncertain'"), 0);

  EXPECT_EQ(reread(endless).state, JobState::Blocked);
  EXPECT_EQ(reread(current).lease_owner, "run-2");
  EXPECT_EQ(reread(at_edge).lease_owner, "run-3");
  const model::Job freed = reread(parked);
  EXPECT_EQ(freed.state, JobState::WaitingForProvider);
  EXPECT_FALSE(freed.lease_owner.has_value());
  // Freeing a parked job is silent: there is no event beyond its creation.
  EXPECT_EQ(events_of(parked).size(), 1u);
}

TEST_F(Interventions, RecoveryIsAllOrNothing) {
  const model::Job good = create(8);
  const model::Job broken = create(9);
  put_in(good, JobState::Running);
  update(good, "lease_owner='run-1', lease_expires_at_ms=1");
  put_in(broken, JobState::Running);
  // Both leases have lapsed, so both jobs are due. This key cannot be split into its four parts,
  // which makes the whole recovery fail.
  update(broken, "lease_owner='run-2', lease_expires_at_ms=1, natural_key='not-a-key'");
  auto failed = store.recover(3000);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "natural key must be repo_id:issue:revision_digest:policy_revision");
  // The healthy job must show no sign of the failed run, so all jobs of one recovery have to share
  // a transaction.
  EXPECT_EQ(reread(good).state, JobState::Running);
  EXPECT_EQ(reread(good).lease_owner, "run-1");
  EXPECT_EQ(events_of(good).size(), 1u);
}

}  // namespace
}  // namespace corvandel::jobs::store::testing
