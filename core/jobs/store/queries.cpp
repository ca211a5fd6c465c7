// Read-only queries of the job store; each runs without a transaction.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/base/util/integer.h"
#include "core/base/util/sqlite_params.h"
#include "core/base/util/text.h"
#include "core/jobs/store/event_log.h"
#include "core/jobs/store/store_error.h"
#include "core/jobs/store/input_rules.h"
#include "core/jobs/store/job_rows.h"
#include "core/jobs/store/store_internal.h"
#include "core/jobs/store/store.h"

namespace corvandel::jobs::store {
namespace {

using state::JobState;

// `list` refuses a page limit outside 1 to 100, while `events` quietly clamps its own limit into 1
// to 500: asking for 0 jobs fails, asking for 0 events reads up to one.
constexpr std::uint32_t kMaxPageLimit = 100;
constexpr std::uint64_t kMaxEventLimit = 500;

// A malformed job id names no job: NotFound without asking the database.
Result<model::Job> find_job(util::Database& db, const std::string& tenant_id, const std::string& job_id) {
  // Checked before the job id, so a bad tenant id is reported as such even when the job id is
  // malformed too.
  TRY(check_tenant_id(tenant_id));
  if (!is_well_formed_job_id(job_id)) return fail(store_error(JobStoreError::not_found()));
  return read_existing_job(db, tenant_id, job_id);
}

// A stored number that its field cannot hold fails the query.
template <class T>
Result<T> stored_integer(const util::Statement& row, int column, std::string_view what) {
  // Read as signed 64-bit first and narrowed after, so that 4294967296 in a 32-bit field is an
  // error and does not wrap to 0.
  const std::int64_t value = TRY(util::integer_column(row, column));
  return with_context(util::checked_integer<T>(value), "stored " + std::string(what) + " is out of range");
}

// A NULL column succeeds with an empty state; text that names no state fails, so an empty result
// always means that nothing was stored.
Result<std::optional<JobState>> stored_state(const std::optional<std::string>& text) {
  if (!text) return std::optional<JobState>();
  auto state = state::parse_state(*text);
  if (!state) return fail("stored job state " + *text + " is unknown");
  return state;
}

// Reads by position: the order of the columns in the SELECT of `JobStore::events` must match these
// indexes.
Result<model::JobEvent> event_from_row(const util::Statement& row) {
  model::JobEvent event;
  event.seq = TRY(stored_integer<std::uint64_t>(row, 0, "event sequence number"));
  event.at_ms = TRY(util::integer_column(row, 1));
  auto kind = model::parse_event_kind(TRY(util::text_column(row, 2)));
  if (!kind) return fail("stored event kind is unknown");
  event.kind = *kind;
  event.from_state = TRY(stored_state(TRY(util::optional_text_column(row, 3))));
  event.to_state = TRY(stored_state(TRY(util::optional_text_column(row, 4))));
  event.actor = TRY(util::text_column(row, 5));
  event.detail = TRY(util::text_column(row, 6));
  return event;
}

// Positions 0 to 11 follow the SELECT of `JobStore::attempts`; a column added there belongs at the
// end, or every later index here shifts.
Result<model::JobAttempt> attempt_from_row(const util::Statement& row) {
  model::JobAttempt attempt;
  attempt.attempt_number = TRY(stored_integer<std::uint32_t>(row, 0, "attempt number"));
  attempt.turn = TRY(stored_integer<std::uint32_t>(row, 1, "attempt turn"));
  attempt.provider = TRY(util::text_column(row, 2));
  attempt.cli_version = TRY(util::optional_text_column(row, 3));
  attempt.session_ref = TRY(util::optional_text_column(row, 4));
  attempt.started_at_ms = TRY(util::integer_column(row, 5));
  attempt.finished_at_ms = TRY(util::optional_integer_column(row, 6));
  auto outcome = model::parse_attempt_outcome(TRY(util::text_column(row, 7)));
  if (!outcome) return fail("stored attempt outcome is unknown");
  attempt.outcome = *outcome;
  // NULL leaves the attempt without a category, whereas an unknown text fails the row.
  if (auto category = TRY(util::optional_text_column(row, 8))) {
    auto parsed = model::parse_failure_category(*category);
    if (!parsed) return fail("stored failure category is unknown");
    attempt.failure_category = *parsed;
  }
  attempt.detail = TRY(util::text_column(row, 9));
  attempt.resets_at_ms = TRY(util::optional_integer_column(row, 10));
  attempt.provider_outcome = TRY(util::optional_text_column(row, 11));
  return attempt;
}

// The place of a page's last job in the list order. The id is needed as well as the time because
// several jobs can share one millisecond.
struct Cursor {
  std::int64_t created_at_ms = 0;
  std::string job_id;
};

Result<Cursor> parse_cursor(std::string_view text) {
  const auto colon = text.find(':');
  // The test for a missing colon must come first: `npos + 1` wraps to 0, so the id check would
  // otherwise look at the whole text and a bare job id would pass it.
  if (colon == std::string_view::npos || !is_well_formed_job_id(text.substr(colon + 1))) {
    return fail("Page cursor is invalid");
  }
  auto created = util::parse_signed_decimal(text.substr(0, colon));
  if (!created) return fail(std::move(created).error().context("Page cursor is invalid"));
  return Cursor{*created, std::string(text.substr(colon + 1))};
}

// The inverse of `parse_cursor`. The time goes first because a decimal number holds no colon, so
// the first colon is always the separator.
std::string cursor_of(const model::Job& job) { return std::to_string(job.created_at_ms) + ":" + job.job_id; }

}  // namespace

// Unlike `find_job`, a malformed job id gives an empty success here, not the NotFound error; a bad
// tenant id still fails.
Result<std::optional<model::Job>> JobStore::get(const std::string& tenant_id, const std::string& job_id) {
  TRY(check_tenant_id(tenant_id));
  if (!is_well_formed_job_id(job_id)) return std::optional<model::Job>();
  return read_job(db_, tenant_id, job_id);
}

Result<std::optional<model::PrRecord>> JobStore::pr(const std::string& tenant_id, const std::string& job_id) {
  const model::Job job = TRY(find_job(db_, tenant_id, job_id));
  // Records are keyed by repository and branch, not by job, so without a branch there is nothing
  // to look up. A job lacking either value gives an empty success.
  if (!job.branch || !job.pr_url) return std::optional<model::PrRecord>();
  return read_pr(db_, tenant_id, job.repository_id, *job.branch);
}

// The lookup itself ignores tenants, so the owner is compared afterwards; another tenant's record
// gives the same empty answer as no record at all.
Result<std::optional<model::PrRecord>> read_pr(util::Database& db, std::string_view tenant_id,
                                               std::uint64_t repository_id, std::string_view branch) {
  auto found = TRY(read_pr_any_tenant(db, repository_id, branch));
  if (!found || found->first != tenant_id) return std::optional<model::PrRecord>();
  return std::optional<model::PrRecord>(std::move(found->second));
}

// Returns the owning tenant beside the record, and leaves it to the caller to compare that tenant
// before passing the record on.
Result<std::optional<std::pair<std::string, model::PrRecord>>> read_pr_any_tenant(util::Database& db,
                                                                                  std::uint64_t repository_id,
                                                                                  std::string_view branch) {
  auto stmt = TRY(util::prepare(db,
                                "SELECT tenant_id, url, head_sha, first_job_id, last_job_id, created_at_ms, "
                                "updated_at_ms FROM job_prs WHERE repository_id=?1 AND branch=?2",
                                TRY(sql_integer(repository_id)), branch));
  using Found = std::optional<std::pair<std::string, model::PrRecord>>;
  if (TRY(stmt.step()) == util::StepResult::Done) return Found();
  model::PrRecord record;
  // Repository and branch come from the arguments, which the WHERE clause has already matched;
  // that is why the row does not select them.
  record.repository_id = repository_id;
  record.branch = std::string(branch);
  record.url = TRY(util::text_column(stmt, 1));
  record.head_sha = TRY(util::text_column(stmt, 2));
  record.first_job_id = TRY(util::text_column(stmt, 3));
  record.last_job_id = TRY(util::text_column(stmt, 4));
  record.created_at_ms = TRY(util::integer_column(stmt, 5));
  record.updated_at_ms = TRY(util::integer_column(stmt, 6));
  return Found(std::pair(TRY(util::text_column(stmt, 0)), std::move(record)));
}

Result<std::vector<model::JobEvent>> JobStore::events(const std::string& tenant_id, const std::string& job_id,
                                                      std::uint64_t after_seq, std::uint64_t limit) {
  // The query below filters by job id alone, so this call is what ties the events to the tenant.
  // Its job is not used, but its failure ends the query.
  TRY(find_job(db_, tenant_id, job_id));
  // 0 becomes 1 and 900 becomes 500. The bound also guarantees that the cast to a signed integer
  // below keeps the value.
  const std::uint64_t bounded = std::clamp<std::uint64_t>(limit, 1, kMaxEventLimit);
  // `after_seq` is exclusive: passing the `seq` of the last event received continues right after
  // it.
  auto stmt = TRY(util::prepare(db_,
                                "SELECT seq, at_ms, kind, from_state, to_state, actor, detail FROM job_events "
                                "WHERE job_id=?1 AND seq > ?2 ORDER BY seq LIMIT ?3",
                                job_id, TRY(sql_integer(after_seq)), static_cast<std::int64_t>(bounded)));
  std::vector<model::JobEvent> events;
  while (TRY(stmt.step()) == util::StepResult::Row) events.push_back(TRY(event_from_row(stmt)));
  return events;
}

// Looks the job up under the tenant first, since the other overload does not check one.
Result<std::vector<model::JobAttempt>> JobStore::attempts(const std::string& tenant_id, const std::string& job_id) {
  return attempts(TRY(find_job(db_, tenant_id, job_id)));
}

// Filters by job id only, so the caller must have obtained the job for the right tenant.
Result<std::vector<model::JobAttempt>> JobStore::attempts(const model::Job& job) {
  auto stmt = TRY(util::prepare(db_,
                                "SELECT attempt_number, turn, provider, cli_version, session_ref, started_at_ms, "
                                "finished_at_ms, outcome, failure_category, detail, resets_at_ms, provider_outcome "
                                "FROM job_attempts WHERE job_id=?1 ORDER BY attempt_number, turn",
                                job.job_id));
  std::vector<model::JobAttempt> attempts;
  while (TRY(stmt.step()) == util::StepResult::Row) attempts.push_back(TRY(attempt_from_row(stmt)));
  return attempts;
}

Result<model::JobPage> JobStore::list(const std::string& tenant_id, const std::optional<std::string>& repository,
                                      std::optional<std::uint64_t> issue_number, std::optional<JobState> state,
                                      const std::optional<std::string>& cursor, std::uint32_t limit) {
  TRY(check_tenant_id(tenant_id));
  if (limit < 1 || limit > kMaxPageLimit) return fail("Page limit must be 1–" + std::to_string(kMaxPageLimit));
  std::optional<Cursor> after;
  if (cursor) after = TRY(parse_cursor(*cursor));
  // Each filter left empty is bound as NULL, which makes its `?n IS NULL` test true and switches
  // that condition off.
  std::optional<std::int64_t> issue;
  if (issue_number) issue = TRY(sql_integer(*issue_number));
  std::optional<std::string> state_text;
  if (state) state_text = std::string(state::state_name(*state));
  // Both are set or both are empty. `?6` has no NULL test of its own because the one on `?5`
  // covers the pair.
  std::optional<std::int64_t> after_created;
  std::optional<std::string> after_job;
  if (after) {
    after_created = after->created_at_ms;
    after_job = after->job_id;
  }
  // The cursor condition must mirror ORDER BY, newest first and then descending id. After a job at
  // 1500 with id B, the next page takes ids below B at 1500, then anything earlier than 1500.
  // Since it compares values and not row offsets, newer jobs inserted between calls do not shift
  // the pages.
  const std::string sql = "SELECT " + std::string(kJobColumns) +
                          " FROM jobs WHERE tenant_id=?1 AND (?2 IS NULL OR repository=?2) "
                          "AND (?3 IS NULL OR issue_number=?3) AND (?4 IS NULL OR state=?4) "
                          "AND (?5 IS NULL OR created_at_ms < ?5 OR (created_at_ms = ?5 AND job_id < ?6)) "
                          "ORDER BY created_at_ms DESC, job_id DESC LIMIT ?7";
  // Asks for one row more than the page holds, to learn whether another page follows without a
  // second query.
  auto stmt = TRY(util::prepare(db_, sql, tenant_id, repository, issue, state_text, after_created, after_job,
                                static_cast<std::int64_t>(limit) + 1));
  model::JobPage page;
  page.jobs.reserve(limit + 1);
  while (TRY(stmt.step()) == util::StepResult::Row) {
    auto job = job_from_row(stmt);
    if (!job) return fail(std::move(job).error());
    page.jobs.push_back(std::move(*job));
  }
  // With a limit of 20, a 21st row proves there is more. It is dropped and the cursor is taken
  // from the 20th job, so the next page starts with the dropped one. Exactly 20 rows leave
  // `next_cursor` unset.
  if (page.jobs.size() > limit) {
    page.jobs.resize(limit);
    page.next_cursor = cursor_of(page.jobs.back());
  }
  return page;
}

}  // namespace corvandel::jobs::store
