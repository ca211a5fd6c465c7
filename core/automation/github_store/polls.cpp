// Poll state around one GitHub check: choosing the due watch, recording the
// worker's result or failure with the back-off, and the window's views.
#include <algorithm>
#include <limits>

#include "core/automation/github_store/github_store.h"
#include "core/base/redact/redact.h"
#include "core/base/util/uuid.h"
#include "core/work/workflows/rows.h"
#include "core/work/workflows/workflows.h"

namespace corvandel::automations::github_store {
namespace {

namespace rows = workflows::rows;
using github_trigger::PollState;

// Times in this file are Unix milliseconds, so a five-minute interval becomes 300,000.
constexpr std::int64_t kMinute = 60'000;
// At least this long before GitHub is asked again once its rate limit hit.
constexpr std::int64_t kRateLimitPause = kMinute;
constexpr std::uint32_t kFailuresBeforePause = 5;
// Back-off doubles from 2 minutes up to 2^6 minutes.
constexpr std::uint32_t kLongestBackoffStep = 6;
// Equals ten pages of 100 items, the most one check reads. A larger batch is refused whole rather
// than cut, so the cursor cannot move past events that were dropped.
constexpr std::size_t kBatchLimit = 1000;
// The text of kEventsWaiting names this number, so the two must change together.
constexpr std::int64_t kWaitingLimit = 100;

// Enabled watches, without failing on a definition that is not JSON at
// all: the interval sweep pauses that one.
constexpr std::string_view kEnabledWatches =
    " FROM automations WHERE enabled=1 AND deleted=0 AND "
    "(CASE WHEN json_valid(config) THEN json_extract(config,'$.trigger.kind') END)='github'";

// Saturates at the largest value instead of wrapping. A huge server-supplied delay then puts the
// next check far in the future, where a wrapped sum would be negative and make the watch due at
// once.
std::int64_t later(std::int64_t now, std::int64_t delay) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(now, delay, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

std::int64_t interval_ms(const Automation& automation) {
  return std::int64_t{automation.config.interval_minutes} * kMinute;
}

// The caller supplies everything after the column list, starting with a space. The column order
// matters: automation_row reads the result, and most_overdue takes the id from column 0 and the
// version from column 2.
std::string automation_query(std::string_view rest) {
  return "SELECT " + std::string(kAutomationColumns) + std::string(rest);
}

// Meant for queries that yield one row whatever the data, such as count(*) or EXISTS. With a plain
// SELECT, a missing row becomes an error rather than zero.
Result<std::int64_t> single_integer(util::Statement stmt) {
  if (TRY(stmt.step()) != util::StepResult::Row) return fail("Query returned no rows");
  return rows::integer(stmt, 0);
}

// The max() means a hold can be lengthened but not shortened here: with 5,000 stored, a call with
// 3,000 leaves 5,000.
Result<void> hold_back_every_watch(util::Database& db, std::int64_t until) {
  return rows::execute(db, "UPDATE automation_github_runtime SET not_before=max(not_before,?1) WHERE id=1", until);
}

// Comparing the version as well as the flags drops results for an automation that was changed
// while its check ran, even if it is enabled again by now.
Result<bool> live(util::Database& db, const Automation& automation) {
  return TRY(single_integer(TRY(rows::prepare(db,
                                              "SELECT EXISTS(SELECT 1 FROM automations WHERE id=?1 AND version=?2 AND "
                                              "enabled=1 AND deleted=0)",
                                              automation.id, automation.version)))) != 0;
}

// Counts the current generation alone, so events left from an earlier generation take no room in
// the queue.
Result<std::int64_t> waiting_events(util::Database& db, const PollState& state) {
  return single_integer(TRY(rows::prepare(db,
                                          "SELECT count(*) FROM automation_github_events WHERE automation_id=?1 AND "
                                          "generation=?2 AND run_id IS NULL",
                                          state.automation_id, state.generation)));
}

// Looks at taken events too, not just waiting ones. Checks deliberately re-read a little past
// activity, and without this an event whose run has already been queued would be stored and run a
// second time.
Result<bool> already_stored(util::Database& db, const PollState& state, const std::string& key) {
  return TRY(single_integer(TRY(rows::prepare(db,
                                              "SELECT EXISTS(SELECT 1 FROM automation_github_events WHERE "
                                              "automation_id=?1 AND generation=?2 AND event_key=?3)",
                                              state.automation_id, state.generation, key)))) != 0;
}

Result<void> store_event(util::Database& db, const PollState& state, const github_trigger::GithubEvent& event,
                         std::int64_t now) {
  return rows::execute(db,
                       "INSERT INTO automation_github_events(id,automation_id,generation,event_key,record,created_at) "
                       "VALUES(?1,?2,?3,?4,?5,?6)",
                       util::new_uuid_v4(), state.automation_id, state.generation, event.key,
                       github_trigger::to_compact_json(event), now);
}

// Stores the batch's new events while fewer than the limit wait; true when
// it stopped at the limit with events left over.
Result<bool> store_new_events(util::Database& db, PollState& state, const github_trigger::PollBatch& batch,
                              std::int64_t now) {
  std::int64_t count = TRY(waiting_events(db, state));
  // The loop below tests for equality, so the limit must not lie under the starting count. With
  // 120 already waiting the limit becomes 120 and the first new event stops the loop; against a
  // plain 100 the test would not match and the queue would keep growing. With 98 waiting and five
  // new events, two are stored and the third reports overflow.
  const std::int64_t limit = std::max(count, kWaitingLimit);
  bool overflow = false;
  for (const github_trigger::GithubEvent& event : batch.events) {
    // Known events are skipped before the limit is tested, so a full queue that meets nothing new
    // does not count as overflow.
    if (TRY(already_stored(db, state, event.key))) continue;
    if (count == limit) {
      overflow = true;
      break;
    }
    TRY(store_event(db, state, event, now));
    ++count;
  }
  state.pending = static_cast<std::uint32_t>(count);
  return overflow;
}

// Expects the count after the current failure was added: 1 gives 2 minutes, 3 gives 8, and 6 or
// more gives 64. The cap also keeps the shift within the width of the integer.
std::int64_t backoff_ms(std::uint32_t failures) {
  return kMinute << std::min(failures, kLongestBackoffStep);
}

// The most overdue watch's job, or why it cannot be checked: a row that
// does not read, or a watch without a readable poll state.
struct DueWatch {
  std::string id;
  std::int64_t version = 0;
  Result<PollJob> job;
  // Separates the two kinds of error in `job`: true means the stored watch is at fault and gets
  // paused, false means the read itself failed and the whole call must fail.
  bool unusable = false;
};

Result<std::optional<DueWatch>> most_overdue(util::Database& db, std::int64_t now) {
  auto row = TRY(rows::prepare(
      db, automation_query(std::string(kEnabledWatches) + " AND next_run_at<=?1 ORDER BY next_run_at,rowid LIMIT 1"),
      now));
  if (TRY(row.step()) != util::StepResult::Row) return std::optional<DueWatch>();
  // The id and version are read before the full row is decoded, because pausing the watch needs
  // both even when the rest does not read.
  std::string id = TRY(rows::text(row, 0));
  const std::int64_t version = TRY(rows::integer(row, 2));
  DueWatch due{std::move(id), version, PollJob{}};
  // The error is kept rather than returned through TRY, so one bad definition becomes a reason to
  // pause that watch and does not stop the others.
  auto automation = automation_row(row);
  if (!automation) {
    due.job = fail(std::move(automation).error());
    due.unusable = true;
    return std::optional<DueWatch>(std::move(due));
  }
  auto poll = state(db, due.id);
  if (!poll) {
    // An unreadable record will not mend by itself, so it leads to a pause. Other errors may be
    // passing database trouble, and the watch must not be disabled for them.
    due.unusable = poll.error().find<UnreadableRecord>() != nullptr;
    due.job = fail(std::move(poll).error());
  } else if (!*poll) {
    due.job = fail("GitHub watch has no durable cursor");
    due.unusable = true;
  } else {
    due.job = PollJob{std::move(*automation), std::move(**poll)};
  }
  return std::optional<DueWatch>(std::move(due));
}

}  // namespace

Result<DuePoll> due_github_poll(workflows::WorkflowStore& store, std::int64_t now) {
  DuePoll due;
  // During a store-wide hold nothing is looked at, so unusable watches are not paused until it
  // ends either.
  if (now < TRY(github_poll_not_before(store))) return due;
  // A watch that cannot be checked would be due again at every tick, and
  // would hold back every watch behind it: it is paused and the next one
  // looked at.
  while (std::optional<DueWatch> found = TRY(most_overdue(store.connection(), now))) {
    if (found->job) {
      due.job = std::move(*found->job);
      return due;
    }
    if (!found->unusable) return fail(std::move(found->job).error());
    auto paused = TRY(pause_unusable(store, found->id, found->version, std::move(found->job).error()));
    // An empty result adds nothing to the list; the loop then selects the most overdue watch
    // afresh.
    if (paused) due.paused.push_back(std::move(*paused));
  }
  return due;
}

Result<std::optional<std::int64_t>> next_github_check(workflows::WorkflowStore& store) {
  auto stmt = TRY(store.connection().prepare("SELECT min(next_run_at)" + std::string(kEnabledWatches)));
  // An aggregate without GROUP BY yields one row even when no watch matches, so the step result
  // needs no test; the column is then null and the function returns none.
  TRY(stmt.step());
  const std::optional<std::int64_t> due = TRY(rows::optional_integer(stmt, 0));
  if (!due) return due;
  return std::optional<std::int64_t>(std::max(*due, TRY(github_poll_not_before(store))));
}

// Asks for neither an enabled nor a due automation, unlike due_github_poll, and ignores the
// store-wide hold.
Result<std::optional<PollJob>> github_poll_job(workflows::WorkflowStore& store, std::string_view automation_id) {
  util::Database& db = store.connection();
  auto row = TRY(rows::prepare(db, automation_query(" FROM automations WHERE id=?1 AND deleted=0"), automation_id));
  if (TRY(row.step()) != util::StepResult::Row) return std::optional<PollJob>();
  Automation automation = TRY(automation_row(row));
  std::optional<PollState> poll = TRY(state(db, automation.id));
  if (!poll) return std::optional<PollJob>();
  return std::optional<PollJob>(PollJob{std::move(automation), std::move(*poll)});
}

Result<bool> apply_github_poll(workflows::WorkflowStore& store, const Automation& automation,
                               const PollState& started, const github_trigger::PollBatch& batch, std::int64_t now) {
  util::Database& db = store.connection();
  // Written before the transaction opens, so the rate limit learned from this check stays in force
  // even when the result below proves stale or is refused.
  if (batch.not_before > 0) TRY(hold_back_every_watch(db, batch.not_before));
  auto transaction = TRY(util::Transaction::begin(db));
  const bool current = TRY(live(db, automation));
  std::optional<PollState> poll = TRY(state(db, automation.id));
  // The cursor is compared too: if another check has moved it since this one started, this batch
  // belongs to an old window and is dropped.
  if (!poll || !current || poll->generation != started.generation || poll->cursor_at != started.cursor_at) {
    return false;
  }
  if (automation.config.trigger.watch() == nullptr) return fail("This definition has no GitHub watch");
  if (batch.events.size() > kBatchLimit) return fail("GitHub batch exceeds 1,000 events");

  // On overflow the cursor stays where it was and the tag is cleared. With the tag kept, GitHub
  // could answer that nothing changed, and the events left over would not be fetched again.
  if (TRY(store_new_events(db, *poll, batch, now))) {
    // The next check reads the same activity again once runs took events.
    poll->etag.reset();
    poll->etag_endpoint.reset();
    poll->error = std::string(kEventsWaiting);
  } else {
    poll->cursor_at = std::max(poll->cursor_at, batch.cursor_at);
    poll->etag = batch.etag;
    poll->etag_endpoint = batch.etag_endpoint;
    poll->error.reset();
  }
  poll->last_checked_at = now;
  // A full queue also resets the count, since the request itself succeeded and must not lead
  // towards a pause.
  poll->failures = 0;
  TRY(write_state(db, *poll));
  // The longer wait wins: if GitHub asks for 60 seconds and the watch is set to 5 minutes, the
  // next check is 300,000 ms away.
  const std::int64_t next = later(now, std::max(batch.poll_interval_ms, interval_ms(automation)));
  TRY(rows::execute(db, "UPDATE automations SET next_run_at=?2 WHERE id=?1", automation.id, next));
  TRY(transaction.commit());
  return true;
}

Result<void> fail_github_poll(workflows::WorkflowStore& store, const Automation& automation, const PollState& started,
                              const Error& error, std::int64_t now) {
  util::Database& db = store.connection();
  const github_trigger::PollError* reported = error.find<github_trigger::PollError>();
  const bool rate_limited = reported != nullptr && reported->rate_limited;
  // Comes before the staleness test because the limit belongs to the account, not to this watch.
  if (rate_limited) TRY(hold_back_every_watch(db, later(now, std::max(reported->retry_after_ms, kRateLimitPause))));

  auto transaction = TRY(util::Transaction::begin(db));
  const bool current = TRY(live(db, automation));
  std::optional<PollState> poll = TRY(state(db, automation.id));
  // A stale failure is dropped without an error. The cursor is not compared here, as a failure
  // does not move it.
  if (!poll || !current || poll->generation != started.generation) return {};

  if (poll->failures < std::numeric_limits<std::uint32_t>::max()) ++poll->failures;
  poll->last_checked_at = now;
  // The third failure of a 5-minute watch waits 8 minutes, while an hourly watch keeps its 60. A
  // longer wait reported by GitHub then replaces either.
  std::int64_t delay = std::max(backoff_ms(poll->failures), interval_ms(automation));
  if (reported != nullptr) delay = std::max(delay, reported->retry_after_ms);
  const bool pause = poll->failures >= kFailuresBeforePause || (reported != nullptr && reported->permanent);
  poll->error = redact::redact(error.message()) + std::string(pause ? kWatchPaused : kWillRetry);
  const std::int64_t next = later(now, delay);
  // The watch's own back-off can exceed the hold set above, so every watch is held until this one
  // may retry.
  if (rate_limited) TRY(hold_back_every_watch(db, next));
  // A pause raises the version, so results begun under the old one fail the live() test. A plain
  // retry leaves the version alone.
  TRY(rows::execute(db,
                    "UPDATE automations SET next_run_at=?2,enabled=CASE WHEN ?3 THEN 0 ELSE enabled END,"
                    "version=version+CASE WHEN ?3 THEN 1 ELSE 0 END WHERE id=?1",
                    automation.id, next, std::int64_t{pause ? 1 : 0}));
  TRY(write_state(db, *poll));
  return transaction.commit();
}

// Includes disabled watches, so a paused one can still show its error. One record that does not
// read fails the whole list.
Result<std::vector<PollState>> github_poll_states(workflows::WorkflowStore& store,
                                                  const std::filesystem::path& workspace) {
  util::Database& db = store.connection();
  auto stmt = TRY(rows::prepare(db,
                                "SELECT p.record FROM automation_github_polls p JOIN automations a ON "
                                "a.id=p.automation_id WHERE a.workspace=?1 AND a.deleted=0",
                                rows::workspace_text(workspace)));
  std::vector<PollState> states;
  while (TRY(stmt.step()) == util::StepResult::Row) {
    PollState poll = TRY(decode(TRY(rows::text(stmt, 0)), github_trigger::parse_poll_state));
    // The stored count is as of the last check; runs have taken some since.
    poll.pending = static_cast<std::uint32_t>(TRY(waiting_events(db, poll)));
    states.push_back(std::move(poll));
  }
  return states;
}

// Relies on the row with id 1 being present; without it this fails, and so does the search for a
// due watch.
Result<std::int64_t> github_poll_not_before(workflows::WorkflowStore& store) {
  return single_integer(TRY(store.connection().prepare("SELECT not_before FROM automation_github_runtime WHERE id=1")));
}

}  // namespace corvandel::automations::github_store
