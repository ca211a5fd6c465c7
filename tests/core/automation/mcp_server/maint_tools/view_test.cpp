/*
 * Checks the JSON that the view functions build for a maintenance job, key by key and value by
 * value. The small builders (row, pr, handoffs, attempt, event and outcome_checks) are given
 * records built in memory or reread from a temporary job home, and need no store themselves. The
 * full view takes a store as well as a job record, and adds attempts, stored pull requests and
 * evidence files to what row gives. Tests of the full view therefore fill the job home first, then
 * pass in a record that may be older than the store. Absent values are expected as JSON null under
 * a fixed key, not as a left-out key.
 */
#include "core/automation/mcp_server/maint_tools/view.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/digest.h"
#include "tests/core/automation/mcp_server/maint_tools/job_home.h"

namespace corvandel::mcp_server::maint_tools {
namespace {

using jobs::model::AttemptOutcome;
using jobs::model::FailureCategory;
using jobs::model::JobAttempt;
using jobs::model::JobFailure;
using jobs::model::JobOutcome;
using nlohmann::json;
using test_jobs::Job;
using test_jobs::JobChange;
using test_jobs::JobHome;
using test_jobs::JobState;
using enum jobs::state::JobState;

// The three answers follow from the state alone: the job is otherwise default-built. A poll delay
// is given exactly where the job is neither terminal nor in need of action, so WaitingForProvider
// and Blocked get null although they are not finished.
TEST(MaintJobView, StateDecidesTerminalNeedsActionAndPolling) {
  struct Case {
    JobState state;
    bool terminal;
    bool needs_action;
    bool polls;
  };
  const std::vector<Case> cases = {
      {Queued, false, false, true},           {Admitted, false, false, true},
      {Claimed, false, false, true},          {Preparing, false, false, true},
      {Reproducing, false, false, true},      {Running, false, false, true},
      {WaitingForProvider, false, true, false}, {LimitDetected, false, false, true},
      {HandingOff, false, false, true},       {Resumed, false, false, true},
      {Checking, false, false, true},         {EvidenceGenerating, false, false, true},
      {OpeningPr, false, false, true},        {Completed, true, false, false},
      {Failed, true, false, false},           {Cancelled, true, false, false},
      {TimedOut, true, false, false},         {Blocked, false, true, false},
  };
  // Ties the table to the enum: a state added to the enum without a line here fails at once
  // instead of going untested.
  ASSERT_EQ(cases.size(), jobs::state::kStateCount);
  for (const Case& c : cases) {
    Job job;
    job.state = c.state;
    const json row = view::row(job, std::nullopt);
    const std::string name(jobs::state::state_name(c.state));
    EXPECT_EQ(row["state"], name);
    EXPECT_EQ(row["terminal"], c.terminal) << name;
    EXPECT_EQ(row["needs_action"], c.needs_action) << name;
    // Both branches are wrapped in json because the conditional operator needs one common type for
    // a number and a null.
    EXPECT_EQ(row["poll_after_ms"], c.polls ? json(15000) : json(nullptr)) << name;
  }
}

// Compares the dumped text, not the parsed value, so key order, spelling and number format are all
// pinned. A fresh job already carries its null and zero fields.
TEST(MaintJobView, ARowOfAStoredJobHasEveryKeyInByteOrder) {
  JobHome home;
  Job job = home.create(42);
  const json row = view::row(home.reread(job), std::nullopt);
  EXPECT_EQ(row.dump(),
            "{\"attempt_number\":0,\"cancellation\":\"not_requested\",\"created_at_ms\":1000,"
            "\"created_by\":\"alice\",\"error\":null,\"evidence\":null,\"handoff_count\":0,\"issue_number\":42,"
            "\"job_id\":\"" +
                job.job_id +
                "\",\"needs_action\":false,\"poll_after_ms\":15000,\"pr\":null,\"provider\":null,"
                "\"repository\":\"octo/widgets\",\"state\":\"queued\",\"terminal\":false,\"updated_at_ms\":1000}");
}

// The reference decides whether there is evidence at all, and the digest then decides its kind. A
// digest without a reference yields null, a reference alone is "partial", and both together are a
// "bundle". No file exists here, so verified stays null.
TEST(MaintJobView, RowEvidenceComesFromTheRecordAlone) {
  const std::string digest(64, 'e');
  struct Case {
    std::optional<std::string> ref;
    std::optional<std::string> digest;
    json expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, nullptr},
      {std::nullopt, digest, nullptr},
      {"runs/1", std::nullopt, {{"kind", "partial"}, {"digest", nullptr}, {"verified", nullptr}}},
      {"runs/1", digest, {{"kind", "bundle"}, {"digest", digest}, {"verified", nullptr}}},
  };
  for (const Case& c : cases) {
    Job job;
    job.evidence_ref = c.ref;
    job.evidence_sha256 = c.digest;
    EXPECT_EQ(view::row(job, std::nullopt)["evidence"], c.expected) << c.ref.value_or("no ref");
  }
}

TEST(MaintJobView, TheErrorObjectCarriesRemedyRetryFlagAndCorrelation) {
  Job job;
  // A correlation id by itself does not produce an error object; the job must have a failure.
  EXPECT_EQ(view::row(job, "corr-1")["error"], nullptr);

  job.failure = JobFailure::make(FailureCategory::ProviderLimit, "limit hit");
  // The retry flag and the remedy are taken from the model's own functions, so rewording a remedy
  // there does not break this test. What is pinned is that the view passes them on unchanged.
  EXPECT_EQ(view::row(job, "corr-1")["error"],
            json({{"code", "provider_limit"},
                  {"message", "limit hit"},
                  {"retry_safe", jobs::model::failure_retry_safe(FailureCategory::ProviderLimit)},
                  {"recommended_action", jobs::model::failure_remedy(FailureCategory::ProviderLimit)},
                  {"correlation_id", "corr-1"}}));

  // A failure without a category still gets a code and a remedy, and the missing correlation id
  // becomes null within the object.
  job.failure = JobFailure::make(std::nullopt, "odd");
  const json error = view::row(job, std::nullopt)["error"];
  EXPECT_EQ(error["code"], "uncategorized");
  EXPECT_EQ(error["recommended_action"], jobs::model::failure_remedy(std::nullopt));
  EXPECT_EQ(error["correlation_id"], nullptr);
}

// The number is the text between the first "/pull/" and the next "/", "?" or "#", and all of it
// must parse as an unsigned 64-bit value. A bad number gives null but keeps the url.
TEST(MaintJobView, PullRequestNumbersAreReadAfterThePullSegment) {
  const std::string base = "https://github.com/octo/widgets";
  struct Case {
    std::string url;
    json number;
  };
  // 18446744073709551615 is the largest 64-bit value, so one more overflows to null. A leading
  // plus is accepted, a minus is not. With "/pull/42/pull/9" the first segment wins and gives 42;
  // with "/pull//pull/9" the first segment is empty, and the later 9 is not used instead.
  const std::vector<Case> cases = {
      {base + "/pull/42", 42},
      {base + "/pull/42/files", 42},
      {base + "/pull/42?diff=split", 42},
      {base + "/pull/42#discussion", 42},
      {base + "/pull/+7", 7},
      {base + "/pull/18446744073709551615", 18446744073709551615ull},
      {base + "/pull/18446744073709551616", nullptr},
      {base + "/pull/abc", nullptr},
      {base + "/pull/", nullptr},
      {base + "/pull/-3", nullptr},
      {base + "/pull/4 2", nullptr},
      {base + "/issues/42", nullptr},
      {base + "/pull/42/pull/9", 42},
      {base + "/pull//pull/9", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(view::pr(c.url), json({{"url", c.url}, {"number", c.number}})) << c.url;
  }
  // Without a url the whole value is null, not an object with null members.
  EXPECT_EQ(view::pr(std::nullopt), nullptr);
}

// Fills just the fields that the handoff and attempt tests depend on; the optional ones stay
// unset, which the null checks on a bare attempt rely on.
JobAttempt attempt_of(std::uint32_t number, std::uint32_t turn, std::string provider, AttemptOutcome outcome,
                      std::int64_t started) {
  JobAttempt attempt;
  attempt.attempt_number = number;
  attempt.turn = turn;
  attempt.provider = std::move(provider);
  attempt.outcome = outcome;
  attempt.started_at_ms = started;
  return attempt;
}

// A handoff joins two neighbouring turns that share an attempt number but differ in provider. The
// reason is the outcome of the earlier turn and the time is the start of the later one: claude
// limited at 10, then codex started at 20, gives reason "limited" and at_ms 20.
TEST(MaintJobView, HandoffsAreProviderChangesWithinOneAttempt) {
  using enum AttemptOutcome;
  struct Case {
    std::string name;
    std::vector<JobAttempt> attempts;
    json expected;
  };
  // A new attempt number breaks the chain, so claude in attempt 1 followed by codex in attempt 2
  // is no handoff. Three providers in one attempt give two handoffs, b being the target of the
  // first and the source of the second. Names are compared with case, so "claude" to "Claude"
  // counts.
  const std::vector<Case> cases = {
      {"nothing", {}, json::array()},
      {"same provider", {attempt_of(1, 1, "claude", Limited, 10), attempt_of(1, 2, "claude", Running, 20)}, json::array()},
      {"across attempts", {attempt_of(1, 1, "claude", Failed, 10), attempt_of(2, 1, "codex", Running, 20)}, json::array()},
      {"one handoff",
       {attempt_of(3, 1, "claude", Limited, 10), attempt_of(3, 2, "codex", Running, 20)},
       json::array({{{"attempt_number", 3}, {"from_provider", "claude"}, {"to_provider", "codex"},
                     {"reason", "limited"}, {"at_ms", 20}}})},
      {"A to B to C",
       {attempt_of(1, 1, "a", Limited, 10), attempt_of(1, 2, "b", TimedOut, 20), attempt_of(1, 3, "c", Running, 30)},
       json::array({{{"attempt_number", 1}, {"from_provider", "a"}, {"to_provider", "b"}, {"reason", "limited"},
                     {"at_ms", 20}},
                    {{"attempt_number", 1}, {"from_provider", "b"}, {"to_provider", "c"}, {"reason", "timed_out"},
                     {"at_ms", 30}}})},
      {"case differs", {attempt_of(1, 1, "claude", Limited, 10), attempt_of(1, 2, "Claude", Running, 20)},
       json::array({{{"attempt_number", 1}, {"from_provider", "claude"}, {"to_provider", "Claude"},
                     {"reason", "limited"}, {"at_ms", 20}}})},
  };
  for (const Case& c : cases) EXPECT_EQ(view::handoffs(c.attempts), c.expected) << c.name;
}

TEST(MaintJobView, AttemptsEventsAndOutcomeChecksHaveTheirFixedShapes) {
  JobAttempt attempt = attempt_of(2, 1, "codex", AttemptOutcome::Failed, 100);
  attempt.failure_category = FailureCategory::ChecksFailure;
  attempt.cli_version = "1.2.3";
  attempt.finished_at_ms = 200;
  attempt.detail = "tests failed";
  // Set on purpose and missing from the expected object: the exact comparison fails if the view
  // ever exposes the session reference.
  attempt.session_ref = "not shown";
  EXPECT_EQ(view::attempt(attempt),
            json({{"attempt_number", 2}, {"turn", 1}, {"provider", "codex"}, {"outcome", "failed"},
                  {"failure_category", "checks_failure"}, {"cli_version", "1.2.3"}, {"started_at_ms", 100},
                  {"finished_at_ms", 200}, {"detail", "tests failed"}}));
  // Since bare is const, operator[] may only be used on keys that exist; the unset fields must be
  // present with null values.
  const json bare = view::attempt(attempt_of(1, 1, "claude", AttemptOutcome::Running, 5));
  EXPECT_EQ(bare["failure_category"], nullptr);
  EXPECT_EQ(bare["cli_version"], nullptr);
  EXPECT_EQ(bare["finished_at_ms"], nullptr);

  jobs::model::JobEvent event;
  event.seq = 3;
  event.at_ms = 50;
  event.kind = jobs::model::JobEventKind::Transition;
  event.from_state = Running;
  event.to_state = WaitingForProvider;
  event.actor = "runner-1";
  event.detail = "limit";
  EXPECT_EQ(view::event(event), json({{"seq", 3}, {"at_ms", 50}, {"kind", "transition"}, {"from", "running"},
                                      {"to", "waiting_for_provider"}, {"actor", "runner-1"}, {"detail", "limit"}}));
  // A note need not change state, so both ends are cleared and must come out as null rather than
  // as some default state name.
  event.kind = jobs::model::JobEventKind::Note;
  event.from_state.reset();
  event.to_state.reset();
  EXPECT_EQ(view::event(event)["from"], nullptr);
  EXPECT_EQ(view::event(event)["to"], nullptr);

  JobOutcome outcome;
  outcome.checks_passed = {"a", "c"};
  outcome.checks_failed = {"b"};
  // An outcome records just the ids of its checks, so the exit code and duration have no source
  // here and are null.
  const auto entry = [](const char* id, bool pass) {
    return json({{"id", id}, {"pass", pass}, {"exit_code", nullptr}, {"duration_ms", nullptr}});
  };
  // Passed checks come first and failed ones after, each in recorded order; the result is a, c, b
  // and not sorted by id.
  EXPECT_EQ(view::outcome_checks(outcome), json::array({entry("a", true), entry("c", true), entry("b", false)}));
  EXPECT_EQ(view::outcome_checks(JobOutcome{}), json::array());
}

TEST(MaintJobView, TheFullViewReadsAttemptsFromTheStore) {
  JobHome home;
  Job job = home.create();
  // Turn 2 is stored before turn 1, so the order expected below cannot come from insertion order.
  // It matters for handoffs too: read the wrong way round, this would be codex handing over to
  // claude.
  home.add_attempt(job, 1, 2, "codex", "running", 300);
  home.add_attempt(job, 1, 1, "claude", "limited", 200);
  auto view = view::full(home.store(), home.reread(job), "corr-9");
  ASSERT_TRUE(view) << view.error().message;
  ASSERT_EQ((*view)["attempts"].size(), 2u);
  EXPECT_EQ((*view)["attempts"][0]["provider"], "claude");
  EXPECT_EQ((*view)["attempts"][1]["provider"], "codex");
  EXPECT_EQ((*view)["handoffs"], json::array({{{"attempt_number", 1}, {"from_provider", "claude"},
                                                {"to_provider", "codex"}, {"reason", "limited"}, {"at_ms", 300}}}));
  EXPECT_EQ((*view)["checks"], json::array());
  EXPECT_EQ((*view)["summary"], nullptr);
  EXPECT_EQ((*view)["branch"], nullptr);
  EXPECT_EQ((*view)["head_sha"], nullptr);
  EXPECT_EQ((*view)["policy_revision"], "rev-1");
  // The variable view does not hide the namespace here, because a name before "::" is looked up
  // among namespaces and types only.
  json row = view::row(home.reread(job), "corr-9");
  for (const auto& [key, value] : row.items()) EXPECT_EQ((*view)[key], value) << key;
  // The seven keys beyond those of row are attempts, handoffs, checks, summary, branch, head_sha
  // and policy_revision. A key added to the full view must be counted here.
  EXPECT_EQ(view->size(), row.size() + 7);
}

// The caller's record may be older than the store. A stored pull request is shown when the job has
// since gained both a branch and a url, while a url already in the caller's record takes
// precedence.
TEST(MaintJobView, TheStoredPullRequestShowsOnlyForAJobThatGainedOneSinceItWasRead) {
  JobHome home;
  const std::string stored_url = "https://github.com/octo/widgets/pull/5";
  struct Case {
    std::string name;
    bool branch_now;
    std::optional<std::string> url_now;
    std::optional<std::string> url_in_record;
    json expected;
  };
  // Three different numbers reveal which source was used: 5 is the stored pull request, 77 the
  // job's column now, and 8 the caller's record. The 77 is never expected in the output; its
  // presence merely lets the stored 5 through.
  const std::vector<Case> cases = {
      {"never had one", true, std::nullopt, std::nullopt, nullptr},
      {"gained branch and url", true, "https://github.com/octo/widgets/pull/77", std::nullopt,
       {{"url", stored_url}, {"number", 5}}},
      {"gained a url but no branch", false, "https://github.com/octo/widgets/pull/77", std::nullopt, nullptr},
      {"its own url wins", true, "https://github.com/octo/widgets/pull/77",
       "https://github.com/octo/widgets/pull/8", {{"url", "https://github.com/octo/widgets/pull/8"}, {"number", 8}}},
  };
  std::uint64_t issue = 100;
  for (const Case& c : cases) {
    const Job job = home.create(++issue);
    const std::string branch = "corvandel/issue-" + std::to_string(issue);
    home.add_pr(job, branch, stored_url);
    // This copy is made before the columns are changed, so it stands for a job read earlier.
    // Rereading it after set_column would defeat the test.
    Job given = job;
    given.pr_url = c.url_in_record;
    if (c.branch_now) home.set_column(job, "branch", branch);
    if (c.url_now) home.set_column(job, "pr_url", *c.url_now);
    auto view = view::full(home.store(), given, std::nullopt);
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ((*view)["pr"], c.expected) << c.name;
  }
}

// The checks and the evidence object are decided separately: an evidence file with an empty check
// list still counts as a bundle, although the checks then come from the outcome.
TEST(MaintJobView, EvidenceChecksWinOverTheOutcomeOnlyWhenThereAreAny) {
  JobHome home;
  JobOutcome outcome;
  outcome.summary = "fixed it";
  outcome.checks_passed = {"a"};
  outcome.checks_failed = {"b"};
  const json from_outcome = view::outcome_checks(outcome);
  const std::string with_checks = R"({"checks":[{"id":"unit","observation":{"exit_code":0,"duration_ms":12}}]})";
  struct Case {
    std::string name;
    std::optional<std::string> evidence;
    bool digest_recorded;
    json expected_checks;
    json expected_evidence;
  };
  // In the second case no digest is recorded, yet the kind is "bundle" with the digest computed
  // from the file, where row alone would say "partial". Its check has no pass field, and exit code
  // 0 is shown as a pass. In the third case the file is missing, so the recorded digest is shown
  // with verified null.
  const std::vector<Case> cases = {
      {"empty evidence checks", R"({"checks":[],"verified":true})", true, from_outcome,
       {{"kind", "bundle"}, {"digest", util::sha256_hex(R"({"checks":[],"verified":true})")}, {"verified", true}}},
      {"evidence checks", with_checks, false,
       json::array({{{"id", "unit"}, {"pass", true}, {"exit_code", 0}, {"duration_ms", 12}}}),
       {{"kind", "bundle"}, {"digest", util::sha256_hex(with_checks)}, {"verified", false}}},
      {"missing file", std::nullopt, true, from_outcome,
       {{"kind", "bundle"}, {"digest", std::string(64, '0')}, {"verified", nullptr}}},
  };
  std::uint64_t issue = 200;
  for (const Case& c : cases) {
    Job job = home.create(++issue);
    const std::string ref = "runs/" + std::to_string(issue);
    // The file must lie below the job's reference under this exact name for the view to find it;
    // the missing-file case skips the write but still records the reference.
    if (c.evidence) home.write_file(ref + "/evidence.json", *c.evidence);
    JobChange change;
    change.evidence_ref = ref;
    if (c.digest_recorded) change.evidence_sha256 = c.evidence ? util::sha256_hex(*c.evidence) : std::string(64, '0');
    change.outcome = outcome;
    job = home.walk(job, {Admitted, Claimed, Preparing}, change);
    auto view = view::full(home.store(), job, std::nullopt);
    ASSERT_TRUE(view) << view.error().message;
    EXPECT_EQ((*view)["checks"], c.expected_checks) << c.name;
    EXPECT_EQ((*view)["evidence"], c.expected_evidence) << c.name;
    // The summary comes from the outcome in each case, even when the checks are taken from the
    // evidence file.
    EXPECT_EQ((*view)["summary"], "fixed it");
  }
}

// A record in the caller's hands is not enough for the full view: once the row is gone from the
// store it returns NotFound naming the job, instead of a view built from the record.
TEST(MaintJobView, AJobGoneFromTheStoreFailsTheFullViewWithItsId) {
  JobHome home;
  const Job job = home.create();
  ASSERT_TRUE(home.store().db().exec("DELETE FROM jobs"));
  auto view = view::full(home.store(), job, std::nullopt);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().code, ErrorCode::NotFound);
  EXPECT_EQ(view.error().message, "unknown job_id " + job.job_id);
}

}  // namespace
}  // namespace corvandel::mcp_server::maint_tools
