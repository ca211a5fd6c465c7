/*
 * Pins down the texts and rules of the job model: failure advice, names of events and attempt
 * outcomes, cancellation, the JSON form of an outcome, natural keys and job IDs. Tables of cases
 * drive most of the tests, and names with an enum behind them are listed in the enum's order so
 * that their values are checked too. Where a value has both a writer and a reader, the tests run
 * it through both and compare the results, since the text must keep its meaning when read again.
 * No state is shared between the tests.
 */
#include "core/jobs/model/model.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvandel::jobs::model {
namespace {

TEST(JobFailure, RemedyAndRetryFlagFollowTheCategory) {
  struct Case {
    const char* category;  // nullptr: none
    bool retry_safe;
    const char* remedy;
  };
  // Rows must follow the order of FailureCategory, because the loop compares each row's position
  // with the enum value. The row without a category is not counted.
  const Case cases[] = {
      {"authentication", false, "Run `gh auth login`, then retry the job."},
      {"authorization", false, "Have a collaborator with write access apply the label, then run again."},
      {"tenant_isolation", false, "Use a credential bound to the tenant that owns this job."},
      {"repository_access", false, "Check that `gh` can read and push to the repository, then retry."},
      {"git_operation", true, "Retry the job; check `git` and network access if it repeats."},
      {"merge_conflict", false, "Resolve the conflict on the base branch, then retry."},
      {"provider_installation", false, "Install the provider CLI (see `corvandel doctor`), then retry."},
      {"provider_authentication", false, "Log in to the provider CLI, then retry the job."},
      {"provider_limit", true, "Wait for the provider limit to reset or add another authorized provider, then retry."},
      {"provider_timeout", true, "Retry the job, or raise attemptTimeoutSeconds in the policy if it keeps timing out."},
      {"provider_failure", true, "Read the job events, then retry the job."},
      {"network", true, "Check the network connection, then retry the job."},
      {"checks_failure", true, "Read the failing check in the evidence, then retry the job."},
      {"evidence_failure", false,
       "Read `corvandel maint events <job>` and the partial evidence, then report the failure."},
      {"pr_creation_failure", true,
       "Check `gh auth status` and push access; retry opens the draft PR without re-running the provider."},
      {"configuration", false, "Fix the enrollment policy or intake, then run again."},
      {"internal", false, "Read `corvandel maint events <job>`, then report the failure."},
      {"reproduction_not_failing", false,
       "Update the issue or the reproduction command so it fails on the base commit."},
      {"policy_violation", false, "Review the provider's changes; widen allowedPaths only if the change is intended."},
      {"interrupted", true, "Retry the job with `corvandel maint retry <job>`."},
      {"job_timeout", true, "Retry the job, or raise jobTimeoutSeconds in the policy if it keeps timing out."},
      {nullptr, false, "Read the job events, then retry or cancel the job."},
  };
  std::size_t index = 0;
  for (const Case& c : cases) {
    std::optional<FailureCategory> category;
    if (c.category != nullptr) {
      category = parse_failure_category(c.category);
      ASSERT_TRUE(category) << c.category;
      // Advances for named categories alone: authentication must be 0 and git_operation 4.
      // Inserting an enum value in the middle therefore fails from that row on.
      EXPECT_EQ(static_cast<std::size_t>(*category), index++) << c.category;
      EXPECT_EQ(failure_category_name(*category), c.category);
    }
    // The remedy and the retry flag come from the category, while the detail is passed through
    // unchanged. Without a category there is still advice, and a retry is not offered as harmless.
    const JobFailure failure = JobFailure::make(category, "went wrong");
    EXPECT_EQ(failure.remedy, c.remedy) << (c.category ? c.category : "none");
    EXPECT_EQ(failure.retry_safe, c.retry_safe) << (c.category ? c.category : "none");
    EXPECT_EQ(failure.category, category);
    EXPECT_EQ(failure.detail, "went wrong");
  }
  // Fails when a category is added to the model without a row above.
  EXPECT_EQ(index, kFailureCategoryCount);
  // Parsing is exact: another case, an empty text, part of a name and a trailing space all give no
  // category.
  for (const char* text : {"Authentication", "", "timeout", "job_timeout "}) {
    EXPECT_EQ(parse_failure_category(text), std::nullopt) << text;
  }
}

TEST(JobRecords, EventKindsAttemptOutcomesAndCancellationTexts) {
  // Position is the enum value, so "created" is 0 and "note" is 6. The loop's 7 has to grow with
  // the list.
  const char* kinds[] = {"created", "transition", "cancel_requested", "retry", "recovered", "migrated", "note"};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(parse_event_kind(kinds[i]), static_cast<JobEventKind>(i));
    EXPECT_EQ(event_kind_name(static_cast<JobEventKind>(i)), kinds[i]);
  }
  const char* outcomes[] = {"running", "completed", "limited", "failed", "timed_out", "cancelled", "interrupted"};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(parse_attempt_outcome(outcomes[i]), static_cast<AttemptOutcome>(i));
    EXPECT_EQ(attempt_outcome_name(static_cast<AttemptOutcome>(i)), outcomes[i]);
  }
  EXPECT_EQ(parse_event_kind("Created"), std::nullopt);
  EXPECT_EQ(parse_attempt_outcome("limit"), std::nullopt);

  struct Case {
    JobState state;
    std::optional<std::int64_t> requested_at;
    const char* expected;
  };
  // The cancelled state wins whether or not a request was recorded. Otherwise the presence of a
  // time decides and not its value, so a request at time 0 still counts as "requested".
  const Case cases[] = {
      {JobState::Cancelled, std::nullopt, "cancelled"},
      {JobState::Cancelled, 5, "cancelled"},
      {JobState::Running, 5, "requested"},
      {JobState::Blocked, 0, "requested"},
      {JobState::Running, std::nullopt, "not_requested"},
  };
  for (const Case& c : cases) {
    const CancellationState cancellation = cancellation_of(c.state, c.requested_at);
    EXPECT_EQ(cancellation_name(cancellation), c.expected);
    // The JSON form must be the same word as the name, not the enum's number.
    EXPECT_EQ(nlohmann::json(cancellation), nlohmann::json(c.expected));
  }
}

// The outcome a text reads as; a failure is the test's.
JobOutcome read_back(const std::string& text) {
  // The error text is streamed to a failed check, so read.error() is not touched when reading
  // worked. A failed read is recorded and yields an empty outcome, which lets the calling test go
  // on.
  auto read = read_outcome(text);
  EXPECT_TRUE(read) << text << ": " << read.error().full_message();
  return read ? *read : JobOutcome{};
}

TEST(JobOutcome, WritesCompactJsonInKeyOrderAndReadsItBack) {
  JobOutcome outcome;
  outcome.summary = "fixed";
  outcome.providers = {"codex"};
  // Compares the whole text, which fixes the key order and the lack of spaces. Absent optional
  // values are written as null, except waiting, which is left out entirely.
  EXPECT_EQ(write_outcome(outcome), R"({"succeeded":false,"summary":"fixed","failed_step":null,"providers":["codex"],)"
                                    R"("handoff_occurred":false,"handoffs":0,"checks_passed":[],"checks_failed":[],)"
                                    R"("evidence_ref":null,"evidence_sha256":null,"pr_created":false,"pr_url":null})");
  EXPECT_EQ(read_back(write_outcome(outcome)), outcome);

  outcome.succeeded = true;
  outcome.failed_step = "checks";
  // The largest unsigned 32-bit number must survive; the refusal test below uses the next one,
  // 4294967296.
  outcome.handoffs = 4294967295u;
  outcome.handoff_occurred = true;
  outcome.checks_passed = {"unit", "lint"};
  outcome.evidence_ref = "maintenance-evidence/x";
  outcome.pr_url = "https://example.invalid/pr/1";
  outcome.pr_created = true;
  outcome.waiting = ProviderWait{"claude", "usage", std::nullopt, "wait", true, {"codex"}};
  const std::string text = write_outcome(outcome);
  // The two closing braces end the wait and then the outcome, so waiting has to be the last key.
  // Unlike waiting itself, a missing reset time inside it is written as null.
  EXPECT_NE(text.find(R"("waiting":{"limited_provider":"claude","category":"usage","resets_at_ms":null,)"
                      R"("how_to_resume":"wait","max_handoffs_reached":true,"skipped":["codex"]}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_back(text), outcome);
  outcome.waiting->resets_at_ms = -5;
  // Whitespace after the JSON is accepted, whereas other trailing text is refused in the next
  // test. The reset time is signed, so -5 must come back as it was.
  EXPECT_EQ(read_back(write_outcome(outcome) + " \n"), outcome);
  // Mixes characters JSON has to escape, a line break, quotes, a backslash and a control
  // character, with non-ASCII ones, to show that none is lost or changed.
  outcome.summary = "line\nnext \"quoted\" \\ caf\u00e9 \u2028 \x01";
  EXPECT_EQ(read_back(write_outcome(outcome)), outcome);
}

TEST(JobOutcome, ReadingRefusesRepeatedMissingAndOutOfRangeKeys) {
  // Holds the eight required keys without braces, so a case can append more before closing the
  // object. The optional keys are missing here, and the first case shows that this reads.
  const std::string base = R"("succeeded":true,"summary":"s","providers":[],"handoff_occurred":false,"handoffs":1,)"
                           R"("checks_passed":[],"checks_failed":[],"pr_created":false)";
  // The five required keys of a wait; resets_at_ms is optional and is added by the case that tests
  // its range.
  const std::string wait = R"("limited_provider":"a","category":"c","how_to_resume":"h",)"
                           R"("max_handoffs_reached":false,"skipped":[])";
  struct Case {
    std::string text;
    const char* fragment;  // nullptr: reads
  };
  // Unknown keys are ignored and a null waiting equals a missing one, but a repeated key is
  // refused even when both values are null. Numbers must be written as integers, so 1.0 fails for
  // handoffs; 9223372036854775808 is one too many for a signed 64-bit time. List positions in
  // messages count from 0, so the 2 in ["a",2] is element 1.
  const Case cases[] = {
      {"{" + base + "}", nullptr},
      {"{" + base + R"(,"unknown":1,"waiting":null})", nullptr},
      {"{" + base + R"(,"waiting":{)" + wait + "}}", nullptr},
      {R"({"succeeded":true})", "missing field"},
      {"{" + base + R"(,"summary":"again"})", "duplicate field `summary`"},
      {"{" + base + R"(,"waiting":{)" + wait + R"(,"skipped":[]}})", "duplicate field `skipped`"},
      {"{" + base + R"(,"waiting":{"limited_provider":"a"}})", "missing field `category`"},
      {R"({"summary":"s","providers":[],"handoff_occurred":false,"handoffs":1,"checks_passed":[],)"
       R"("checks_failed":[],"pr_created":false})",
       "missing field `succeeded`"},
      {"{" + base + "} x", "parse"},
      {"[]", "expected struct JobOutcome"},
      {R"({"succeeded":true,"summary":"s","providers":[],"handoff_occurred":false,"handoffs":4294967296,)"
       R"("checks_passed":[],"checks_failed":[],"pr_created":false})",
       "handoffs"},
      {R"({"succeeded":true,"summary":"s","providers":[],"handoff_occurred":false,"handoffs":-1,)"
       R"("checks_passed":[],"checks_failed":[],"pr_created":false})",
       "handoffs"},
      {"{" + base + R"(,"waiting":{)" + wait + R"(,"resets_at_ms":9223372036854775808}})", "resets_at_ms"},
      {R"({"succeeded":null,"summary":"s","providers":[],"handoff_occurred":false,"handoffs":1,)"
       R"("checks_passed":[],"checks_failed":[],"pr_created":false})",
       "field `succeeded`: invalid type: null"},
      {"{" + base + R"(,"failed_step":1})", "field `failed_step`"},
      {"{" + base + R"(,"pr_url":null,"pr_url":null})", "duplicate field `pr_url`"},
      {"{" + base + R"(,"waiting":[]})", "field `waiting`"},
      {R"({"succeeded":true,"summary":"s","providers":["a",2],"handoff_occurred":false,"handoffs":1,)"
       R"("checks_passed":[],"checks_failed":[],"pr_created":false})",
       "field `providers`: element 1"},
      {R"({"succeeded":true,"summary":"s","providers":[],"handoff_occurred":false,"handoffs":1.0,)"
       R"("checks_passed":[],"checks_failed":[],"pr_created":false})",
       "field `handoffs`"},
  };
  for (const Case& c : cases) {
    const auto read = read_outcome(c.text);
    if (c.fragment == nullptr) {
      EXPECT_TRUE(read) << c.text << ": " << read.error().full_message();
    } else {
      ASSERT_FALSE(read) << c.text;
      // Looks for a fragment because the full message may carry more, such as the parser's own
      // wording.
      EXPECT_NE(read.error().full_message().find(c.fragment), std::string::npos)
          << c.text << ": " << read.error().full_message();
    }
  }
}

TEST(NaturalKey, ParsesFourPartsWithTheIntegerReadersMessages) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: parses to the key below
    NaturalKey key;
  };
  // The first three colons separate the parts and the rest belongs to the last one, so "r1:extra"
  // stays whole. Digest and revision may be empty, the numbers may not. One leading plus is
  // allowed. 18446744073709551615 is the largest unsigned 64-bit number, and one more is too
  // large. "x:y" gets the message about the form, so the parts are counted before the numbers are
  // read.
  const Case cases[] = {
      {"12:34:abc:r1", nullptr, {12, 34, "abc", "r1"}},
      {"12:34:abc:r1:extra", nullptr, {12, 34, "abc", "r1:extra"}},
      {"12:34::", nullptr, {12, 34, "", ""}},
      {"+12:34:abc:r1", nullptr, {12, 34, "abc", "r1"}},
      {"18446744073709551615:1:d:p", nullptr, {18446744073709551615u, 1, "d", "p"}},
      {"-12:34:abc:r1", "invalid digit found in string", {}},
      {":34:abc:r1", "cannot parse integer from empty string", {}},
      {"12::abc:r1", "cannot parse integer from empty string", {}},
      {"18446744073709551616:34:abc:r1", "number too large to fit in target type", {}},
      {"12:+-3:abc:r1", "invalid digit found in string", {}},
      {"12: 3:abc:r1", "invalid digit found in string", {}},
      {"12:34:abc", "natural key must be repo_id:issue:revision_digest:policy_revision", {}},
      {"x:y", "natural key must be repo_id:issue:revision_digest:policy_revision", {}},
      {"", "natural key must be repo_id:issue:revision_digest:policy_revision", {}},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_natural_key(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().full_message();
      EXPECT_EQ(*parsed, c.key) << c.text;
      // Compares keys and not texts, because the written form can differ from the input:
      // "+12:34:abc:r1" is written back as "12:34:abc:r1".
      const auto again = parse_natural_key(natural_key_text(*parsed));
      ASSERT_TRUE(again) << c.text;
      EXPECT_EQ(*again, *parsed) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().full_message(), c.error) << c.text;
    }
  }
  EXPECT_EQ(natural_key_text({12, 34, "abc", "r1"}), "12:34:abc:r1");
}

TEST(JobId, IsJobPrefixAndThirtyTwoLowerHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_job_id();
    // Four characters of "job-" and 32 hex digits make 36.
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id.substr(0, 4), "job-");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
    // The thirteenth hex digit is where a UUID written without dashes keeps its version; the
    // prefix moves it to index 16.
    EXPECT_EQ(id[4 + 12], '4') << id;  // version 4
    // insert reports false for an ID already in the set, so a repeat among the 64 fails here.
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

}  // namespace
}  // namespace corvandel::jobs::model
