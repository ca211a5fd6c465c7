/*
 * Builds the JSON that agents see from job records. row() works from the Job alone, without the
 * store or a file. full() starts from that row, replaces its pull request and evidence where
 * read_rows() or the evidence inspection found more, and then adds checks, attempts, handoffs and
 * branch facts. Store errors surface only in read_rows(), so a caller that already has the rows
 * gets a plain value from full(), while the other overload reads them first and passes the error
 * on.
 */
#include "core/automation/mcp_server/maint_tools/view.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/maint_tools/evidence.h"
#include "core/base/util/json.h"
#include "core/base/util/text.h"
#include "core/jobs/store/store.h"

namespace corvandel::mcp_server::maint_tools::view {

namespace {

using jobs::model::Job;
using jobs::model::JobAttempt;
using jobs::model::JobFailure;
using jobs::state::JobState;
using nlohmann::json;

// Keeps the key in the object with a null value where leaving it out would make agents test for
// its presence.
template <class T>
json value_or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

json state_or_null(const std::optional<JobState>& state) {
  return state ? json(jobs::state::state_name(*state)) : json(nullptr);
}

bool is_terminal(JobState state) {
  return state == JobState::Completed || state == JobState::Failed || state == JobState::Cancelled ||
         state == JobState::TimedOut;
}

// These states are not terminal: the job can still go on, but only after something outside it
// changes.
bool needs_action(JobState state) { return state == JobState::WaitingForProvider || state == JobState::Blocked; }

// Finished, blocked and waiting jobs do not move on their own.
json poll_after(JobState state) {
  // Null tells the agent that reading again after a delay brings nothing new by itself.
  if (is_terminal(state) || needs_action(state)) return nullptr;
  return kPollAfterMs;
}

// Judges by the job's columns alone: a reference with a digest is a "bundle", one without is
// "partial". "verified" stays null because the evidence is not opened here; full() replaces the
// object when the inspection gives a result.
json row_evidence(const Job& job) {
  if (!job.evidence_ref) return nullptr;
  return {{"kind", job.evidence_sha256 ? "bundle" : "partial"},
          {"digest", value_or_null(job.evidence_sha256)},
          {"verified", nullptr}};
}

json error_object(const std::optional<JobFailure>& failure, const std::optional<std::string>& correlation_id) {
  if (!failure) return nullptr;
  // A failure without a category still needs a code, so it gets the fixed word "uncategorized".
  const std::string_view code =
      failure->category ? jobs::model::failure_category_name(*failure->category) : std::string_view("uncategorized");
  return {{"code", code},
          {"message", failure->detail},
          {"retry_safe", failure->retry_safe},
          {"recommended_action", failure->remedy},
          {"correlation_id", value_or_null(correlation_id)}};
}

// The number after the first "/pull/", up to the next "/pull/", "/", "?"
// or "#".
std::optional<std::uint64_t> pull_number(std::string_view url) {
  constexpr std::string_view kMarker = "/pull/";
  const auto start = url.find(kMarker);
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view piece = url.substr(start + kMarker.size());
  // When there is no second marker, find returns npos and substr keeps the whole piece; the next
  // line relies on the same. From "/pull/42/files?w=1" the piece is first "42/files?w=1", then
  // "42".
  piece = piece.substr(0, piece.find(kMarker));
  piece = piece.substr(0, piece.find_first_of("/?#"));
  auto number = util::parse_unsigned_decimal(piece);
  // A piece that does not parse gives no number; pr() then still shows the URL, with a null
  // "number".
  if (!number) return std::nullopt;
  return *number;
}

json evidence_checks_or_outcome(const std::optional<evidence::Inspected>& inspected, const Job& job) {
  // An empty list from the evidence counts as none, so the outcome's checks get their turn. With
  // neither source the result is an empty array, not null.
  if (inspected && inspected->checks && !inspected->checks->empty()) return *inspected->checks;
  if (job.outcome) return outcome_checks(*job.outcome);
  return json::array();
}

}  // namespace

// The correlation id comes from the caller, not the job, and appears only inside "error"; for a
// job without a failure it is dropped.
json row(const Job& job, const std::optional<std::string>& correlation_id) {
  return {{"job_id", job.job_id},
          {"state", jobs::state::state_name(job.state)},
          {"terminal", is_terminal(job.state)},
          {"needs_action", needs_action(job.state)},
          {"repository", job.repository},
          {"issue_number", job.issue_number},
          {"provider", value_or_null(job.current_provider)},
          {"attempt_number", job.attempt_number},
          {"handoff_count", job.handoff_count},
          {"cancellation", jobs::model::cancellation_name(job.cancellation)},
          {"created_by", job.owner},
          {"created_at_ms", job.created_at_ms},
          {"updated_at_ms", job.updated_at_ms},
          {"evidence", row_evidence(job)},
          {"pr", pr(job.pr_url)},
          {"error", error_object(job.failure, correlation_id)},
          {"poll_after_ms", poll_after(job.state)}};
}

// Reads everything before any view is built, so a store error gives an error result and not a
// half-filled view.
ToolResult<JobRows> read_rows(jobs::store::JobStore& store, const Job& job) {
  JobRows read;
  auto attempts = store.attempts(job);
  if (!attempts) return tl::unexpected(store_error(attempts.error(), job.job_id));
  read.attempts = std::move(*attempts);
  // A job read without a pull request may have gained one since.
  if (!job.pr_url) {
    auto record = store.pr(job.tenant_id, job.job_id);
    if (!record) return tl::unexpected(store_error(record.error(), job.job_id));
    read.pr = std::move(*record);
  }
  return read;
}

json full(const jobs::store::JobStore& store, const Job& job, const JobRows& rows,
          const std::optional<std::string>& correlation_id) {
  // The row has to come first: the lines below overwrite some of its keys.
  json view = row(job, correlation_id);
  // Set only when the lookup in read_rows() found a record; otherwise the row's own value stays,
  // be it a URL or null.
  if (rows.pr) view["pr"] = pr(rows.pr->url);
  const std::optional<evidence::Inspected> inspected = evidence::inspect(store, job);
  // Without an inspection result the row's evidence object, judged from the columns, remains.
  if (inspected) {
    view["evidence"] = {{"kind", inspected->kind}, {"digest", inspected->digest}, {"verified", inspected->verified}};
  }
  view["checks"] = evidence_checks_or_outcome(inspected, job);
  json attempt_views = json::array();
  for (const JobAttempt& record : rows.attempts) attempt_views.push_back(attempt(record));
  view["attempts"] = std::move(attempt_views);
  // Derived from the same attempt records as "attempts", so the two lists agree.
  view["handoffs"] = handoffs(rows.attempts);
  view["branch"] = value_or_null(job.branch);
  view["head_sha"] = value_or_null(job.head_sha);
  view["policy_revision"] = value_or_null(job.policy_revision);
  view["summary"] = job.outcome ? json(job.outcome->summary) : json(nullptr);
  return view;
}

ToolResult<json> full(jobs::store::JobStore& store, const Job& job, const std::optional<std::string>& correlation_id) {
  auto read = read_rows(store, job);
  if (!read) return tl::unexpected(std::move(read).error());
  return full(store, job, *read, correlation_id);
}

json pr(const std::optional<std::string>& url) {
  if (!url) return nullptr;
  return {{"url", *url}, {"number", value_or_null(pull_number(*url))}};
}

json attempt(const JobAttempt& record) {
  // Stays null for an attempt that recorded no failure category.
  json category = nullptr;
  if (record.failure_category) category = jobs::model::failure_category_name(*record.failure_category);
  return {{"attempt_number", record.attempt_number},
          {"turn", record.turn},
          {"provider", record.provider},
          {"outcome", jobs::model::attempt_outcome_name(record.outcome)},
          {"failure_category", std::move(category)},
          {"cli_version", value_or_null(record.cli_version)},
          {"started_at_ms", record.started_at_ms},
          {"finished_at_ms", value_or_null(record.finished_at_ms)},
          {"detail", record.detail}};
}

// "from" and "to" are null when the event carries no such state.
json event(const jobs::model::JobEvent& record) {
  return {{"seq", record.seq},
          {"at_ms", record.at_ms},
          {"kind", jobs::model::event_kind_name(record.kind)},
          {"from", state_or_null(record.from_state)},
          {"to", state_or_null(record.to_state)},
          {"actor", record.actor},
          {"detail", record.detail}};
}

json outcome_checks(const jobs::model::JobOutcome& outcome) {
  json checks = json::array();
  // An outcome names its checks by id only, so the exit code and duration are null rather than an
  // invented 0.
  const auto add = [&checks](const std::string& id, bool pass) {
    checks.push_back({{"id", id}, {"pass", pass}, {"exit_code", nullptr}, {"duration_ms", nullptr}});
  };
  for (const std::string& id : outcome.checks_passed) add(id, true);
  for (const std::string& id : outcome.checks_failed) add(id, false);
  return checks;
}

// Compares neighbours only, so the records must come in the order they ran. Attempt 1 by codex,
// attempt 1 by claude, attempt 2 by codex gives one handoff, codex to claude; the change on
// entering attempt 2 is a new attempt and not a handoff.
json handoffs(const std::vector<JobAttempt>& attempts) {
  json found = json::array();
  // Written as i + 1 < size because size() - 1 would wrap around for an empty list; with no or one
  // record the loop does not run.
  for (std::size_t i = 0; i + 1 < attempts.size(); ++i) {
    const JobAttempt& earlier = attempts[i];
    const JobAttempt& later = attempts[i + 1];
    if (earlier.attempt_number != later.attempt_number || earlier.provider == later.provider) continue;
    // The reason is how the earlier record ended, and the time is when the later provider started.
    found.push_back({{"attempt_number", earlier.attempt_number},
                     {"from_provider", earlier.provider},
                     {"to_provider", later.provider},
                     {"reason", jobs::model::attempt_outcome_name(earlier.outcome)},
                     {"at_ms", later.started_at_ms}});
  }
  return found;
}

}  // namespace corvandel::mcp_server::maint_tools::view
