/*
 * Turns the job model's enums, natural keys and outcomes into text and reads most of them back.
 * Enum names come from constant tables indexed by the enumerator's number, so a table's order must
 * follow its enum. An outcome has one writer and two readers: a quick one that works directly on
 * the text, and a general JSON one that takes over whenever the quick one gives up and that alone
 * reports errors. A failure record gets its remedy and retry flag from the category table, so that
 * advice is kept in one place.
 */
#include "core/jobs/model/model.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_quick.h"
#include "core/base/util/json_read.h"
#include "core/base/util/json_write.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"
#include "core/base/util/uuid.h"

namespace corvandel::jobs {

std::int64_t now_ms() { return util::now_unix_ms(); }

}  // namespace corvandel::jobs

namespace corvandel::jobs::model {
namespace {

// The name serves both writing and parsing, while the remedy and the retry flag are copied into
// each JobFailure.
struct CategoryRow {
  std::string_view name;
  bool retry_safe;
  std::string_view remedy;
};

// Rows are found by casting the category to an index, so a row out of place gives another
// category's name, remedy and retry flag without any error. Too many rows do not compile, but too
// few do: the remainder would be blank rows with an empty name and no remedy.
constexpr std::array<CategoryRow, kFailureCategoryCount> kCategories = {{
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
    {"reproduction_not_failing", false, "Update the issue or the reproduction command so it fails on the base commit."},
    {"policy_violation", false, "Review the provider's changes; widen allowedPaths only if the change is intended."},
    {"interrupted", true, "Retry the job with `corvandel maint retry <job>`."},
    {"job_timeout", true, "Retry the job, or raise jobTimeoutSeconds in the policy if it keeps timing out."},
}};

// Stands in when a failure has no category; failure_retry_safe answers false for the same case.
constexpr std::string_view kUncategorisedRemedy = "Read the job events, then retry or cancel the job.";

// The position is the numeric value of the JobEventKind, and parse_event_kind reads the same words
// back. After a change of spelling, text written with the old word no longer parses.
constexpr std::array<std::string_view, 7> kEventKinds = {
    "created", "transition", "cancel_requested", "retry", "recovered", "migrated", "note"};
constexpr std::array<std::string_view, 7> kAttemptOutcomes = {"running",   "completed", "limited",    "failed",
                                                              "timed_out", "cancelled", "interrupted"};
// Indexed by the numeric value of the CancellationState. This table is used only for writing;
// cancellation_of works the state out from the job instead of parsing a word.
constexpr std::array<std::string_view, 3> kCancellations = {"not_requested", "requested", "cancelled"};

// Matches the whole word, case included, and returns its position as the enumerator. In
// kEventKinds "retry" is at index 3, so it becomes the enumerator with value 3. This needs enums
// that count up from zero without gaps.
template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Both outcome readers end up here for the waiting part, so it obeys the same rules on either
// path. Only the reset time may be missing.
Result<ProviderWait> read_wait(const nlohmann::json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct ProviderWait"));
  ProviderWait wait;
  wait.limited_provider = TRY(r.required<std::string>("limited_provider"));
  wait.category = TRY(r.required<std::string>("category"));
  wait.resets_at_ms = TRY(r.optional<std::int64_t>("resets_at_ms"));
  wait.how_to_resume = TRY(r.required<std::string>("how_to_resume"));
  wait.max_handoffs_reached = TRY(r.required<bool>("max_handoffs_reached"));
  wait.skipped = TRY(r.required<std::vector<std::string>>("skipped"));
  return wait;
}

// The general reader, whose verdict is final. A new outcome member has to be added here, in
// write_outcome, in the Index enum, in kOutcomeNames and in read_quick_member, and also in the
// seen_all list if it is required.
Result<JobOutcome> read_outcome_object(const nlohmann::json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct JobOutcome"));
  JobOutcome outcome;
  outcome.succeeded = TRY(r.required<bool>("succeeded"));
  outcome.summary = TRY(r.required<std::string>("summary"));
  outcome.failed_step = TRY(r.optional<std::string>("failed_step"));
  outcome.providers = TRY(r.required<std::vector<std::string>>("providers"));
  outcome.handoff_occurred = TRY(r.required<bool>("handoff_occurred"));
  outcome.handoffs = TRY(r.required<std::uint32_t>("handoffs"));
  outcome.checks_passed = TRY(r.required<std::vector<std::string>>("checks_passed"));
  outcome.checks_failed = TRY(r.required<std::vector<std::string>>("checks_failed"));
  outcome.evidence_ref = TRY(r.optional<std::string>("evidence_ref"));
  outcome.evidence_sha256 = TRY(r.optional<std::string>("evidence_sha256"));
  outcome.pr_created = TRY(r.required<bool>("pr_created"));
  outcome.pr_url = TRY(r.optional<std::string>("pr_url"));
  // write_outcome leaves this key out when the job is not waiting, so its absence is normal.
  outcome.waiting = TRY(r.optional("waiting", read_wait));
  return outcome;
}

// The outcome's members, for reading it in place: every listed job with
// an outcome reads one.
namespace outcome_members {
// Each value is both the position in kOutcomeNames and the case label in read_quick_member. The
// last enumerator is no member but the count, so it must stay last.
enum Index : std::size_t {
  kSucceeded,
  kSummary,
  kFailedStep,
  kProviders,
  kHandoffOccurred,
  kHandoffs,
  kChecksPassed,
  kChecksFailed,
  kEvidenceRef,
  kEvidenceSha256,
  kPrCreated,
  kPrUrl,
  kWaiting,
  kOutcomeMembers
};
// Must keep the order of Index: "handoffs" is at position 5, which is kHandoffs. Swapping two
// names of the same type, such as the two check lists, would still compile and would fill the
// wrong fields.
constexpr std::array<std::string_view, kOutcomeMembers> kOutcomeNames = {
    "succeeded",       "summary",        "failed_step", "providers", "handoff_occurred", "handoffs",  "checks_passed",
    "checks_failed",   "evidence_ref",   "evidence_sha256", "pr_created", "pr_url",       "waiting"};
}  // namespace outcome_members

// A null leaves the wait empty and still counts as read. Any other value is parsed as ordinary
// JSON and handed to read_wait; its error is dropped, because false only sends the whole text to
// the general reader, which meets the same problem and reports it.
bool read_quick_wait(util::json_quick::Reader& in, std::optional<ProviderWait>& out) {
  if (in.read_null()) return true;
  nlohmann::json value;
  if (!in.read_json(value)) return false;
  auto wait = read_wait(value);
  if (!wait) return false;
  out = std::move(*wait);
  return true;
}

// Reads the value that follows a known key into its field. False means that the quick path gives
// up, not that the outcome is invalid.
bool read_quick_member(util::json_quick::Reader& in, std::size_t member, JobOutcome& outcome) {
  using namespace outcome_members;
  switch (member) {
    case kSucceeded: return in.read_bool(outcome.succeeded);
    case kSummary: return in.read_text(outcome.summary);
    case kFailedStep: return in.read_optional_text(outcome.failed_step);
    case kProviders: return in.read_texts(outcome.providers);
    case kHandoffOccurred: return in.read_bool(outcome.handoff_occurred);
    case kHandoffs: {
      std::uint64_t handoffs = 0;
      // The limit makes the cast below lossless: 4294967296 is refused here, where a bare cast
      // would store 0.
      if (!in.read_unsigned(handoffs, std::numeric_limits<std::uint32_t>::max())) return false;
      outcome.handoffs = static_cast<std::uint32_t>(handoffs);
      return true;
    }
    case kChecksPassed: return in.read_texts(outcome.checks_passed);
    case kChecksFailed: return in.read_texts(outcome.checks_failed);
    case kEvidenceRef: return in.read_optional_text(outcome.evidence_ref);
    case kEvidenceSha256: return in.read_optional_text(outcome.evidence_sha256);
    case kPrCreated: return in.read_bool(outcome.pr_created);
    case kPrUrl: return in.read_optional_text(outcome.pr_url);
    case kWaiting: return read_quick_wait(in, outcome.waiting);
    default: return false;
  }
}

// The outcome as read_outcome_object reads it, or nullopt where the text
// leaves the shape write_outcome gives (an unknown member among them);
// the ordinary reading then decides.
std::optional<JobOutcome> read_outcome_in_place(std::string_view text) {
  using namespace outcome_members;
  util::json_quick::Reader in(text);
  util::json_quick::Fields members(kOutcomeNames);
  JobOutcome outcome;
  const bool read = in.read_members([&](const std::string& key) {
    const auto member = members.take(key);
    // The key is looked up before the value is touched, so an unknown name stops the reading at
    // once.
    return member && read_quick_member(in, *member, outcome);
  });
  // Text left over after the closing brace also ends the quick path, so the strict parser gets to
  // judge it.
  if (!read || !in.at_end()) return std::nullopt;
  // Without this check a missing required member would pass with its default value. The five
  // members not listed (failed_step, evidence_ref, evidence_sha256, pr_url and waiting) may be
  // absent, as in read_outcome_object.
  if (!members.seen_all({kSucceeded, kSummary, kProviders, kHandoffOccurred, kHandoffs, kChecksPassed,
                         kChecksFailed, kPrCreated})) {
    return std::nullopt;
  }
  return outcome;
}

// The ordered JSON type keeps members in the order they are assigned, so equal waits give equal
// text. An unknown reset time is written as null, not left out.
nlohmann::ordered_json wait_json(const ProviderWait& wait) {
  nlohmann::ordered_json json;
  json["limited_provider"] = wait.limited_provider;
  json["category"] = wait.category;
  json["resets_at_ms"] = util::or_null(wait.resets_at_ms);
  json["how_to_resume"] = wait.how_to_resume;
  json["max_handoffs_reached"] = wait.max_handoffs_reached;
  json["skipped"] = wait.skipped;
  return json;
}

}  // namespace

// The index is not range-checked, so the value must be a real category; parse_failure_category
// yields only such values.
std::string_view failure_category_name(FailureCategory category) {
  return kCategories[static_cast<std::size_t>(category)].name;
}

// Returns the row number as the category: "git_operation" is row 4. An unknown name gives nullopt,
// which failure_remedy and failure_retry_safe both accept.
std::optional<FailureCategory> parse_failure_category(std::string_view text) {
  for (std::size_t i = 0; i < kFailureCategoryCount; ++i) {
    if (kCategories[i].name == text) return static_cast<FailureCategory>(i);
  }
  return std::nullopt;
}

std::string_view failure_remedy(std::optional<FailureCategory> category) {
  return category ? kCategories[static_cast<std::size_t>(*category)].remedy : kUncategorisedRemedy;
}

// Without a category there is no ground for calling a retry safe, so the answer is false.
bool failure_retry_safe(std::optional<FailureCategory> category) {
  return category && kCategories[static_cast<std::size_t>(*category)].retry_safe;
}

// The values are given by position, so their order must match the member order of JobFailure. For
// the category named "network" the result has the remedy about checking the connection and a true
// retry flag. The remedy is copied, so a record keeps its wording even if the table changes later.
JobFailure JobFailure::make(std::optional<FailureCategory> category, std::string detail) {
  return JobFailure{std::move(detail), std::string(failure_remedy(category)), failure_retry_safe(category), category};
}

// Members are written in a fixed order and without extra spacing, the shape read_outcome_in_place
// is built to read. Optional texts become null when empty.
std::string write_outcome(const JobOutcome& outcome) {
  nlohmann::ordered_json json;
  json["succeeded"] = outcome.succeeded;
  json["summary"] = outcome.summary;
  json["failed_step"] = util::or_null(outcome.failed_step);
  json["providers"] = outcome.providers;
  json["handoff_occurred"] = outcome.handoff_occurred;
  json["handoffs"] = outcome.handoffs;
  json["checks_passed"] = outcome.checks_passed;
  json["checks_failed"] = outcome.checks_failed;
  json["evidence_ref"] = util::or_null(outcome.evidence_ref);
  json["evidence_sha256"] = util::or_null(outcome.evidence_sha256);
  json["pr_created"] = outcome.pr_created;
  json["pr_url"] = util::or_null(outcome.pr_url);
  // Unlike the optional texts, an absent wait drops its key altogether.
  if (outcome.waiting) json["waiting"] = wait_json(*outcome.waiting);
  return util::to_compact(json);
}

Result<JobOutcome> read_outcome(std::string_view text) {
  // An empty result here is not an error; it only means that the text needs the general reader.
  if (auto outcome = read_outcome_in_place(text)) return std::move(*outcome);
  // The text is parsed again from the start, so nothing from the abandoned quick attempt reaches
  // the result, and errors come from this path alone.
  const nlohmann::json value = TRY(util::parse_strict(text));
  return read_outcome_object(value);
}

std::string_view event_kind_name(JobEventKind kind) { return kEventKinds[static_cast<std::size_t>(kind)]; }
std::optional<JobEventKind> parse_event_kind(std::string_view text) {
  return find_name<JobEventKind>(kEventKinds, text);
}

std::string_view attempt_outcome_name(AttemptOutcome outcome) {
  return kAttemptOutcomes[static_cast<std::size_t>(outcome)];
}
std::optional<AttemptOutcome> parse_attempt_outcome(std::string_view text) {
  return find_name<AttemptOutcome>(kAttemptOutcomes, text);
}

std::string_view cancellation_name(CancellationState cancellation) {
  return kCancellations[static_cast<std::size_t>(cancellation)];
}

// The job state is tested first, since a cancelled job may still carry the time of its request and
// must not be reported as merely requested. In any other state the presence of a time decides, not
// its value, so even a time of 0 counts as a request.
CancellationState cancellation_of(JobState state, std::optional<std::int64_t> cancel_requested_at_ms) {
  if (state == JobState::Cancelled) return CancellationState::Cancelled;
  return cancel_requested_at_ms ? CancellationState::Requested : CancellationState::NotRequested;
}

// The JSON library finds this overload by argument type. Without it the enum would be written as
// its number.
void to_json(nlohmann::json& json, CancellationState cancellation) {
  json = std::string(cancellation_name(cancellation));
}
// The ordered JSON type is a separate type, so it needs its own overload to give the same word.
void to_json(nlohmann::ordered_json& json, CancellationState cancellation) {
  json = std::string(cancellation_name(cancellation));
}

// A version 4 UUID is random, so ids need no shared counter, and their order says nothing about
// age. Without its four hyphens it has 32 hexadecimal digits, which makes an id 36 characters long
// with the prefix.
std::string new_job_id() {
  std::string hex = util::Uuid::new_v4().to_string();
  std::erase(hex, '-');
  return "job-" + hex;
}

// Joins the four parts with colons and no escaping: 7, 42, "abc" and "v1" give "7:42:abc:v1". The
// digest must hold no colon, or parse_natural_key would split the text at a different place.
std::string natural_key_text(const NaturalKey& key) {
  return std::to_string(key.repository_id) + ":" + std::to_string(key.issue_number) + ":" + key.issue_revision_digest +
         ":" + key.policy_revision;
}

// Splits at the first three colons. In "7:42:abc:v1" they are at 1, 4 and 8, which gives 7, 42,
// "abc" and "v1".
Result<NaturalKey> parse_natural_key(std::string_view text) {
  const std::size_t first = text.find(':');
  // A failed search is passed on instead of being searched from again: npos + 1 wraps to 0, so the
  // next find would start over at the beginning and could return an earlier colon.
  const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  const std::size_t third = second == std::string_view::npos ? second : text.find(':', second + 1);
  // Because a miss is carried forward, this one test covers a text with no, one or two colons.
  if (third == std::string_view::npos) {
    return fail("natural key must be repo_id:issue:revision_digest:policy_revision");
  }
  NaturalKey key;
  key.repository_id = TRY(util::parse_unsigned_decimal(text.substr(0, first)));
  key.issue_number = TRY(util::parse_unsigned_decimal(text.substr(first + 1, second - first - 1)));
  key.issue_revision_digest = std::string(text.substr(second + 1, third - second - 1));
  // Takes everything after the third colon, so further colons remain part of the policy revision.
  key.policy_revision = std::string(text.substr(third + 1));
  return key;
}

}  // namespace corvandel::jobs::model
