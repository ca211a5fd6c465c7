// Creating jobs: the input rules, and the one job per idempotency key,
// natural key and open issue.
#include <functional>

#include "tests/core/jobs/store/job_fixture.h"

namespace corvandel::jobs::store::testing {
namespace {

using Create = StoreTest;

// These texts are compared in full, including the en dash in the ranges, so rewording a rule in
// the store means changing it here.
const std::string kTenantRule = "Tenant ID must be 1–64 lowercase letters, digits, dots, underscores or hyphens";
const std::string kOwnerRule = "Owner must be 1–128 visible ASCII characters";
const std::string kRepositoryRule = "Repository must be owner/name";
const std::string kKeyRule = "Idempotency key must be 1–200 visible ASCII characters";

// Each case takes a request that would be accepted and alters one field, so a refusal can be put
// down to that field alone.
TEST_F(Create, RefusesBadRequestsBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::function<void(model::NewJob&)> change;
    std::string message;  // empty: accepted
  };
  // Length limits are tested on both sides: 64 and 65 for the tenant, 128 and 129 for the owner,
  // 200 and 201 for the key. SQLite integers are signed 64-bit, so 2^63 is the first value that no
  // longer fits, although the unsigned field can hold it.
  const Case cases[] = {
      {"upper-case tenant", [](auto& j) { j.tenant_id = "Acme"; }, kTenantRule},
      {"tenant starting with a hyphen", [](auto& j) { j.tenant_id = "-acme"; }, kTenantRule},
      {"empty tenant", [](auto& j) { j.tenant_id = ""; }, kTenantRule},
      {"tenant of 65", [](auto& j) { j.tenant_id = std::string(65, 'a'); }, kTenantRule},
      {"tenant of 64", [](auto& j) { j.tenant_id = std::string(64, 'a'); }, ""},
      {"dotted tenant", [](auto& j) { j.tenant_id = "acme.prod_1-a"; }, ""},
      {"owner with a space", [](auto& j) { j.owner = "al ice"; }, kOwnerRule},
      {"owner of 129", [](auto& j) { j.owner = std::string(129, 'o'); }, kOwnerRule},
      {"owner of 128", [](auto& j) { j.owner = std::string(128, 'o'); }, ""},
      {"repository ..", [](auto& j) { j.repository = "octo/.."; }, kRepositoryRule},
      {"repository .", [](auto& j) { j.repository = "octo/."; }, kRepositoryRule},
      {"repository with two slashes", [](auto& j) { j.repository = "octo/a/b"; }, kRepositoryRule},
      {"repository without owner", [](auto& j) { j.repository = "/widgets"; }, kRepositoryRule},
      {"repository part of 101", [](auto& j) { j.repository = "octo/" + std::string(101, 'w'); }, kRepositoryRule},
      {"repository .github", [](auto& j) { j.repository = "octo/.github"; }, ""},
      {"issue 0", [](auto& j) { j.issue_number = 0; }, "Issue number must be positive"},
      {"repository id 2^63", [](auto& j) { j.repository_id = 1ULL << 63; }, "value does not fit in SQLite"},
      {"issue 2^63", [](auto& j) { j.issue_number = 1ULL << 63; }, "value does not fit in SQLite"},
      {"natural key of three parts", [](auto& j) { j.natural_key = "12:7:abc"; },
       "natural key must be repo_id:issue:revision_digest:policy_revision"},
      {"natural key with a negative id", [](auto& j) { j.natural_key = "-12:7:abc:r1"; },
       "invalid digit found in string"},
      {"empty idempotency key", [](auto& j) { j.idempotency_key = ""; }, kKeyRule},
      {"idempotency key of 201", [](auto& j) { j.idempotency_key = std::string(201, 'k'); }, kKeyRule},
      {"idempotency key with a space", [](auto& j) { j.idempotency_key = "a b"; }, kKeyRule},
      {"idempotency key of 200", [](auto& j) { j.idempotency_key = std::string(200, 'k'); }, ""},
  };
  // Each case gets its own issue number, starting at 101. With a shared number, an accepted case
  // could be handed the open job of an earlier case instead of creating one.
  std::uint64_t issue = 100;
  for (const auto& c : cases) {
    model::NewJob job = request(++issue);
    c.change(job);
    // Counted afresh for each case, because the accepted cases leave their rows in the table.
    const auto jobs_before = count("SELECT COUNT(*) FROM jobs");
    auto created = store.create_or_get(job, 1000);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(created.has_value()) << c.name << ": " << created.error().full_message();
      continue;
    }
    ASSERT_FALSE(created.has_value()) << c.name;
    EXPECT_EQ(created.error().message(), c.message) << c.name;
    // Bad input comes back as a plain error with a message. The typed store refusal that refusal()
    // looks for is used for conflicts, as in OneIdempotencyKeyNamesOneJob.
    EXPECT_EQ(refusal(created), nullptr) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), jobs_before) << c.name;
  }
}

// The time is passed in by the caller, so 1234 must turn up unchanged in both job timestamps and
// in the event.
TEST_F(Create, ANewJobIsQueuedWithItsCreatedEvent) {
  model::NewJob asked = request();
  asked.branch = "corvandel/issue-7";
  asked.natural_key = "12:7:abc:r1";
  asked.issue_revision_digest = "abc";
  asked.policy_revision = "r1";
  auto created = store.create_or_get(asked, 1234).value();
  EXPECT_TRUE(created.created);
  const model::Job& job = created.job;
  EXPECT_EQ(job.job_id.size(), 36u);
  EXPECT_EQ(job.state, JobState::Queued);
  EXPECT_EQ(job.owner, "alice");
  EXPECT_EQ(job.branch, "corvandel/issue-7");
  EXPECT_EQ(job.natural_key, "12:7:abc:r1");
  EXPECT_EQ(job.created_at_ms, 1234);
  EXPECT_EQ(job.updated_at_ms, 1234);
  EXPECT_FALSE(job.lease_owner.has_value());
  // The first event has number 1 and no from state, since nothing came before Queued. Its actor is
  // the job's owner, and its detail is put together from the repository and the issue number.
  const model::JobEvent first{1, 1234, model::JobEventKind::Created, std::nullopt, JobState::Queued, "alice",
                              "octo/widgets issue #7"};
  EXPECT_EQ(events_of(job), std::vector<model::JobEvent>{first});
}

TEST_F(Create, OneIdempotencyKeyNamesOneJob) {
  model::NewJob asked = request();
  asked.idempotency_key = "req-1";
  const model::Job first = create(asked);
  // Repeating the same request is harmless: it returns the stored job with created set to false,
  // and the event list stays at one entry.
  auto again = store.create_or_get(asked, 2000).value();
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.job, first);
  EXPECT_EQ(events_of(first).size(), 1u);

  // The same key for another issue or repository is a conflict naming the job.
  for (auto change : std::vector<std::function<void(model::NewJob&)>>{
           [](auto& j) { j.issue_number = 8; }, [](auto& j) { j.repository = "octo/gadgets"; }}) {
    // Each copy keeps the key req-1 and differs in one field, so the mismatch with the stored
    // request is the sole reason for the conflict.
    model::NewJob other = asked;
    change(other);
    auto conflict = store.create_or_get(other, 3000);
    ASSERT_NE(refusal(conflict), nullptr);
    EXPECT_EQ(refusal(conflict)->kind, JobStoreError::Kind::IdempotencyConflict);
    EXPECT_EQ(refusal(conflict)->existing_job_id, first.job_id);
    EXPECT_EQ(conflict.error().message(),
              "the idempotency key is already used by job " + first.job_id + " for a different request");
  }
  // Neither conflict left a second job behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 1);
}

// The second call has a key that no job holds yet, so it finds the job through its open issue and
// binds the key on the way.
TEST_F(Create, AKeyGivenForAnExistingJobIsBoundToIt) {
  const model::Job open = create();
  model::NewJob asked = request();
  asked.idempotency_key = "late";
  EXPECT_EQ(store.create_or_get(asked, 2000).value().job.job_id, open.job_id);
  // Now the key alone finds it, even once the issue has moved on.
  put_in(open, JobState::Completed);
  // A completed job is not reused for its issue, so without the binding this call would create a
  // second job. The single row in job_idempotency shows that finding a job by its key adds no
  // further binding.
  auto found = store.create_or_get(asked, 3000).value();
  EXPECT_FALSE(found.created);
  EXPECT_EQ(found.job.job_id, open.job_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_idempotency"), 1);
}

// Walks one issue through three jobs: a Completed job is not reused, a Running one is, and one in
// WaitingForProvider is not.
TEST_F(Create, AnOpenJobOfTheIssueIsReusedAndAFinishedOneIsNot) {
  const model::Job old = create(request(), 1000);
  put_in(old, JobState::Completed);
  const model::Job newer = create(request(), 2000);
  EXPECT_NE(newer.job_id, old.job_id);
  put_in(newer, JobState::Running);
  auto reused = store.create_or_get(request(), 3000).value();
  EXPECT_FALSE(reused.created);
  EXPECT_EQ(reused.job.job_id, newer.job_id);
  // Still the Created event alone: reuse records nothing, and put_in changes the state without
  // logging a transition.
  EXPECT_EQ(events_of(newer).size(), 1u);

  // A waiting job can still move on, yet for reuse it does not count as open, so the same request
  // now creates the third job.
  put_in(newer, JobState::WaitingForProvider);
  auto fresh = store.create_or_get(request(), 4000).value();
  EXPECT_TRUE(fresh.created);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 3);
}

// The first job is completed and the second request names another issue and repository, so the
// natural key is the one thing that links them. Unlike an idempotency key, a differing request is
// no conflict here: the stored job comes back with its own repository, not the requested one.
TEST_F(Create, ANaturalKeyFindsItsJobWhateverTheRequestNames) {
  model::NewJob asked = request();
  asked.natural_key = "12:7:abc:r1";
  const model::Job first = create(asked);
  put_in(first, JobState::Completed);
  model::NewJob elsewhere = request(99, "other/place");
  elsewhere.natural_key = "12:7:abc:r1";
  auto found = store.create_or_get(elsewhere, 2000).value();
  EXPECT_FALSE(found.created);
  EXPECT_EQ(found.job.job_id, first.job_id);
  EXPECT_EQ(found.job.repository, "octo/widgets");
}

}  // namespace
}  // namespace corvandel::jobs::store::testing
