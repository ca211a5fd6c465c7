/*
 * Stores one poll record per watching automation and picks the next event that still waits for a
 * run. sync_watch brings the record in line with the automation's settings, creating, keeping or
 * deleting it. Each fresh record gets a new generation, and next_event looks just for events of
 * the current one, so a reset leaves older events unmatched without touching their rows. Records
 * are stored as JSON text and decoded on reading.
 */
#include "core/automation/github_store/github_store.h"

#include <algorithm>

#include "core/automation/automations/store.h"
#include "core/base/util/uuid.h"
#include "core/work/workflows/rows.h"

namespace corvandel::automations::github_store {
namespace {

namespace rows = workflows::rows;

// A new watch generation reads GitHub activity from the later of the save
// and the first run, on a whole second.
github_trigger::PollState fresh_state(const Automation& automation, std::int64_t now) {
  const std::int64_t from = std::max(now, automation.config.first_run_at);
  // Rounds down to a whole second in milliseconds, also below zero, where division rounds towards
  // zero: 1999 gives 1000, and -1500 gives -1 - 1 = -2, so -2000.
  const std::int64_t second = (from / 1000 - (from % 1000 < 0 ? 1 : 0)) * 1000;
  github_trigger::PollState fresh;
  fresh.automation_id = automation.id;
  fresh.generation = util::new_uuid_v4();
  fresh.activated_at = second;
  fresh.cursor_at = second;
  return fresh;
}

}  // namespace

// No row gives none, but a row whose text does not parse is an error, so a damaged record is not
// mistaken for a missing one.
Result<std::optional<github_trigger::PollState>> state(util::Database& db, std::string_view automation_id) {
  auto stmt = TRY(rows::prepare(db, "SELECT record FROM automation_github_polls WHERE automation_id=?1", automation_id));
  if (TRY(stmt.step()) != util::StepResult::Row) return std::optional<github_trigger::PollState>();
  return decode(TRY(rows::text(stmt, 0)), github_trigger::parse_poll_state);
}

Result<void> write_state(util::Database& db, const github_trigger::PollState& poll) {
  return rows::execute(db,
                       "INSERT INTO automation_github_polls(automation_id,record) VALUES(?1,?2) "
                       "ON CONFLICT(automation_id) DO UPDATE SET record=excluded.record",
                       poll.automation_id, github_trigger::to_compact_json(poll));
}

// Without a watch the record goes. With one, an existing record keeps its generation and cursor
// unless reset is set, so an ordinary save does not lose the place reached.
Result<void> sync_watch(util::Database& db, const Automation& automation, bool reset, std::int64_t now) {
  const bool watched = automation.config.trigger.watch() != nullptr;
  if (reset || !watched) {
    TRY(rows::execute(db, "DELETE FROM automation_github_polls WHERE automation_id=?1", automation.id));
  }
  if (!watched) return {};
  // Read after the delete, so a reset finds nothing here and an enabled automation starts a new
  // generation.
  std::optional<github_trigger::PollState> current = TRY(state(db, automation.id));
  // A disabled watch gets no record yet; its starting point is set by the first sync that finds it
  // enabled.
  if (!current && !automation.config.enabled) return {};
  github_trigger::PollState poll = current ? std::move(*current) : fresh_state(automation, now);
  // Saving an enabled automation clears its past failures. A disabled one keeps them, and its
  // record is written back as it was.
  if (automation.config.enabled) {
    poll.failures = 0;
    poll.error.reset();
  }
  return write_state(db, poll);
}

// Reads without claiming: repeated calls return the same event until its run_id is set or an
// earlier one appears.
Result<std::optional<WaitingEvent>> next_event(util::Database& db, std::string_view automation_id) {
  std::optional<github_trigger::PollState> poll = TRY(state(db, automation_id));
  if (!poll) return std::optional<WaitingEvent>();
  // rowid settles the order of events with equal created_at, so the choice among them does not
  // vary between calls.
  auto stmt = TRY(rows::prepare(db,
                                "SELECT id,record FROM automation_github_events WHERE automation_id=?1 AND "
                                "generation=?2 AND run_id IS NULL ORDER BY created_at,rowid LIMIT 1",
                                automation_id, poll->generation));
  if (TRY(stmt.step()) != util::StepResult::Row) return std::optional<WaitingEvent>();
  WaitingEvent waiting{TRY(rows::text(stmt, 0)), {}};
  waiting.event = TRY(decode(TRY(rows::text(stmt, 1)), github_trigger::parse_github_event));
  return std::optional<WaitingEvent>(std::move(waiting));
}

}  // namespace corvandel::automations::github_store
