// Leases and state changes: one owner at a time moves a job on.
#include "tests/core/jobs/store/job_fixture.h"

namespace corvandel::jobs::store::testing {
namespace {

using Leases = StoreTest;

TEST_F(Leases, TakingALeaseSetsItsExpiryAndNotesTheStart) {
  const model::Job job = create();
  const Lease lease = store.acquire_lease("local", job.job_id, "run-1", 500, 2000).value();
  EXPECT_EQ(lease.owner, "run-1");
  const model::Job held = reread(job);
  EXPECT_EQ(held.lease_owner, "run-1");
  EXPECT_EQ(held.lease_expires_at_ms, 2500);
  EXPECT_EQ(held.updated_at_ms, 2000);
  // The same owner renews, with another note.
  ASSERT_TRUE(store.acquire_lease("local", job.job_id, "run-1", 500, 3000).has_value());
  // Renewal counts from the new clock, 3000 + 500, and does not extend the old expiry of 2500,
  // which had already passed.
  EXPECT_EQ(reread(job).lease_expires_at_ms, 3500);
  const auto events = events_of(job);
  ASSERT_EQ(events.size(), 3u);
  // Event 0 is the creation. The first taking and the renewal write the same note, without states
  // because the job does not move.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(events[i].kind, model::JobEventKind::Note);
    EXPECT_FALSE(events[i].from_state.has_value());
    EXPECT_FALSE(events[i].to_state.has_value());
    EXPECT_EQ(events[i].actor, "run-1");
    EXPECT_EQ(events[i].detail, "process started");
  }
}

TEST_F(Leases, AnotherOwnersLeaseBlocksEvenOnceItRanOut) {
  const model::Job job = create();
  ASSERT_TRUE(store.acquire_lease("local", job.job_id, "run-1", 10, 2000).has_value());
  // The first lease ran out at 2010, yet a request at 999999 is still refused: expiry alone does
  // not hand the job over. The lease has to be released, or cleared by a cancellation or recovery,
  // before another owner can take it.
  auto taken = store.acquire_lease("local", job.job_id, "run-2", 10, 999999);
  ASSERT_NE(refusal(taken), nullptr);
  EXPECT_EQ(refusal(taken)->kind, JobStoreError::Kind::LeaseHeld);
  EXPECT_EQ(taken.error().message(), "another process is running this job");
  EXPECT_EQ(reread(job).lease_owner, "run-1");
  EXPECT_EQ(events_of(job).size(), 2u);
}

TEST_F(Leases, RefusesABadRequestOrAJobThatIsParkedOrFinished) {
  const model::Job job = create();
  auto no_ttl = store.acquire_lease("local", job.job_id, "run-1", 0, 2000);
  ASSERT_FALSE(no_ttl.has_value());
  EXPECT_EQ(no_ttl.error().message(), "Lease TTL must be positive");
  // The space makes the name invalid, since it is not a visible character.
  auto bad_owner = store.acquire_lease("local", job.job_id, "run 1", 10, 2000);
  ASSERT_FALSE(bad_owner.has_value());
  EXPECT_EQ(bad_owner.error().message(), "Owner must be 1–128 visible ASCII characters");
  auto missing = store.acquire_lease("local", "job-0123456789abcdef", "run-1", 10, 2000);
  ASSERT_NE(refusal(missing), nullptr);
  EXPECT_EQ(refusal(missing)->kind, JobStoreError::Kind::NotFound);

  // The job has no owner in these rounds, so the state alone must cause the refusal.
  for (JobState parked : {JobState::WaitingForProvider, JobState::Completed, JobState::Failed, JobState::Cancelled,
                          JobState::TimedOut, JobState::Blocked}) {
    put_in(job, parked);
    auto refused = store.acquire_lease("local", job.job_id, "run-1", 10, 2000);
    ASSERT_NE(refusal(refused), nullptr) << state::state_name(parked);
    EXPECT_EQ(*refusal(refused), JobStoreError::not_actionable(parked));
  }
  EXPECT_FALSE(reread(job).lease_owner.has_value());
  EXPECT_EQ(events_of(job).size(), 1u);
}

TEST_F(Leases, ReleasingClearsOnlyTheOwnersLeaseAndWritesNothingElse) {
  const model::Job job = create();
  const Lease lease = store.acquire_lease("local", job.job_id, "run-1", 10, 2000).value();
  // Releasing for the wrong owner succeeds and does nothing, so a process that lost the job cannot
  // free its successor's lease.
  ASSERT_TRUE(store.release_lease(Lease{"local", job.job_id, "run-2"}).has_value());
  EXPECT_EQ(reread(job).lease_owner, "run-1");
  ASSERT_TRUE(store.release_lease(lease).has_value());
  const model::Job released = reread(job);
  EXPECT_FALSE(released.lease_owner.has_value());
  EXPECT_FALSE(released.lease_expires_at_ms.has_value());
  // Release takes no clock, so the update time stays at that of the lease.
  EXPECT_EQ(released.updated_at_ms, 2000);
  EXPECT_EQ(events_of(job).size(), 2u);
  // A second release finds nothing to clear and still succeeds, which lets callers release without
  // checking first.
  EXPECT_TRUE(store.release_lease(lease).has_value());
}

TEST_F(Leases, AdvanceAppliesTheChangeAndRecordsTheTransition) {
  const model::Job job = create();
  const Lease lease = store.acquire_lease("local", job.job_id, "run-1", 100, 2000).value();
  JobChange change;
  // The provider is an optional inside an optional: the outer one says whether to touch the
  // column, the inner one gives the new value.
  change.current_provider = std::optional<std::string>("claude");
  change.branch = "corvandel/issue-7";
  change.base_sha = "b";
  change.head_sha = "h";
  change.evidence_ref = "maintenance-evidence/job-1/report.json";
  change.evidence_sha256 = "e";
  change.deadline_ms = 9000;
  // One character over the limit: 2001 are cut to 2000 and an ellipsis is put after them.
  change.failure = model::JobFailure::make(model::FailureCategory::Network, std::string(2001, 'x'));
  // These flags add one to the stored counters, here from 0 to 1.
  change.count_attempt = true;
  change.count_handoff = true;
  change.detail = "admitted by run-1";
  // The lease expired at 2100 and this move comes at 2500, but it passes: what counts is that
  // run-1 is still the recorded owner.
  const model::Job moved = store.advance(lease, JobState::Admitted, change, 2500).value();
  EXPECT_EQ(moved.state, JobState::Admitted);
  EXPECT_EQ(moved.current_provider, "claude");
  EXPECT_EQ(moved.branch, "corvandel/issue-7");
  EXPECT_EQ(moved.base_sha, "b");
  EXPECT_EQ(moved.head_sha, "h");
  EXPECT_EQ(moved.evidence_ref, "maintenance-evidence/job-1/report.json");
  EXPECT_EQ(moved.evidence_sha256, "e");
  EXPECT_EQ(moved.deadline_ms, 9000);
  ASSERT_TRUE(moved.failure.has_value());
  EXPECT_EQ(moved.failure->detail, std::string(2000, 'x') + "…");
  EXPECT_EQ(moved.failure->category, model::FailureCategory::Network);
  EXPECT_EQ(moved.attempt_number, 1u);
  EXPECT_EQ(moved.handoff_count, 1u);
  EXPECT_EQ(moved.lease_owner, "run-1");
  EXPECT_EQ(moved.updated_at_ms, 2500);
  const model::JobEvent last = events_of(job).back();
  EXPECT_EQ(last, (model::JobEvent{3, 2500, model::JobEventKind::Transition, JobState::Queued, JobState::Admitted,
                                   "run-1", "admitted by run-1"}));

  // An empty inner provider clears it; an evidence ref without digest
  // clears the digest; fields not given stay.
  JobChange next;
  next.current_provider = std::optional<std::string>();
  // A dot inside the path is accepted and kept as written, unlike the leading one refused in the
  // next test.
  next.evidence_ref = "a/./b";
  const model::Job claimed = store.advance(lease, JobState::Claimed, next, 2600).value();
  EXPECT_FALSE(claimed.current_provider.has_value());
  EXPECT_EQ(claimed.evidence_ref, "a/./b");
  // The old digest described the old evidence, so keeping it would pair the new path with a
  // checksum of something else.
  EXPECT_FALSE(claimed.evidence_sha256.has_value());
  EXPECT_EQ(claimed.branch, "corvandel/issue-7");
  EXPECT_EQ(claimed.attempt_number, 1u);
}

TEST_F(Leases, AdvanceRefusesEvidenceOutsideTheHome) {
  const model::Job job = create();
  const Lease lease = store.acquire_lease("local", job.job_id, "run-1", 100, 2000).value();
  // Absolute, dot-led and empty paths are refused, and so is a/../b although it would resolve to a
  // place inside the home: a parent step is refused wherever it stands.
  for (const char* evidence : {"/etc/x", "../x", "./x", "", "a/../b", ".", "a/.."}) {
    JobChange change;
    change.evidence_ref = evidence;
    // A harmless field next to the bad one shows that a refused change is not applied in part.
    change.branch = "never";
    auto refused = store.advance(lease, JobState::Admitted, change, 2500);
    ASSERT_FALSE(refused.has_value()) << evidence;
    EXPECT_EQ(refused.error().message(), "Evidence ref must stay inside $CORVANDEL_HOME") << evidence;
  }
  const model::Job unchanged = reread(job);
  EXPECT_EQ(unchanged.state, JobState::Queued);
  EXPECT_FALSE(unchanged.branch.has_value());
  EXPECT_EQ(events_of(job).size(), 2u);
}

TEST_F(Leases, AdvanceIntoAParkedOrFinishedStateLetsTheJobGo) {
  const model::Job job = create();
  const Lease lease = store.acquire_lease("local", job.job_id, "run-1", 100, 2000).value();
  JobChange change;
  // Naming a provider in the same change does not keep it: the move into a finished state clears
  // it along with the lease.
  change.current_provider = std::optional<std::string>("codex");
  const model::Job failed = store.advance(lease, JobState::Failed, change, 2100).value();
  EXPECT_EQ(failed.state, JobState::Failed);
  EXPECT_FALSE(failed.lease_owner.has_value());
  EXPECT_FALSE(failed.lease_expires_at_ms.has_value());
  EXPECT_FALSE(failed.current_provider.has_value());
  // A caller may release as usual after the job has let go; the stored job stays equal to what
  // advance returned.
  ASSERT_TRUE(store.release_lease(lease).has_value());
  EXPECT_EQ(reread(job), failed);
  // The lease is gone with it.
  auto after = store.advance(lease, JobState::Queued, {}, 2200);
  ASSERT_NE(refusal(after), nullptr);
  EXPECT_EQ(refusal(after)->kind, JobStoreError::Kind::LeaseLost);
}

TEST_F(Leases, AdvanceRefusesALostLeaseOrAMoveTheRuleForbids) {
  const model::Job job = create();
  const Lease first = store.acquire_lease("local", job.job_id, "run-1", 100, 2000).value();
  // The release has to come first, since run-2 could not take the job from run-1 even after
  // expiry.
  ASSERT_TRUE(store.release_lease(first).has_value());
  ASSERT_TRUE(store.acquire_lease("local", job.job_id, "run-2", 100, 2100).has_value());
  auto lost = store.advance(first, JobState::Admitted, {}, 2200);
  ASSERT_NE(refusal(lost), nullptr);
  EXPECT_EQ(lost.error().message(), "this process no longer holds the job");

  const Lease second{"local", job.job_id, "run-2"};
  // The holder is right this time, so the refusal comes from the transition rule.
  auto refused = store.advance(second, JobState::TimedOut, {}, 2300);
  ASSERT_NE(refusal(refused), nullptr);
  EXPECT_EQ(*refusal(refused), JobStoreError::invalid_transition(JobState::Queued, JobState::TimedOut));
  EXPECT_EQ(refused.error().message(), "a job cannot move from queued to timed_out");
  EXPECT_EQ(reread(job).state, JobState::Queued);
  // Creation and two lease notes make 3; the release and both refused moves add nothing.
  EXPECT_EQ(events_of(job).size(), 3u);

  // The right job and owner under another tenant are reported like an unknown id, not as a lost
  // lease.
  auto other_tenant = store.advance(Lease{"acme", job.job_id, "run-2"}, JobState::Admitted, {}, 2400);
  ASSERT_NE(refusal(other_tenant), nullptr);
  EXPECT_EQ(refusal(other_tenant)->kind, JobStoreError::Kind::NotFound);
}

TEST_F(Leases, AnOlderClockNeverMovesTheUpdateTimeBack) {
  const model::Job job = create(request(), 5000);
  const Lease lease = store.acquire_lease("local", job.job_id, "run-1", 100, 4000).value();
  const model::Job moved = store.advance(lease, JobState::Admitted, {}, 3000).value();
  // The later of the stored and the given time wins: 5000 outlasts both 4000 and 3000.
  EXPECT_EQ(moved.updated_at_ms, 5000);
  // The event keeps the caller's own clock, so event times can run backwards and the sequence
  // number is what gives their order.
  EXPECT_EQ(events_of(job).back().at_ms, 3000);
}

}  // namespace
}  // namespace corvandel::jobs::store::testing
