/*
 * Turns session and meter events into seconds per UTC day, project and agent, kept in SQLite.
 * apply hands an event to apply_session or apply_meter, which update the labels, the state and the
 * open-work count; sync_interval then replaces the open interval when it no longer matches them.
 * Seconds reach the rollup table through close_interval alone, and persist_runtime copies the
 * in-memory state to the runtime row afterwards. open reads that row back, and
 * repair_after_restart is meant to run before the first event. The class takes no lock, so its
 * callers must serialise their calls.
 */
#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "core/base/util/paths.h"
#include "core/base/util/private_write.h"
#include "core/workspace/machine/usage.h"
#include "core/workspace/machine/usage_internal.h"

namespace corvandel::machine::usage {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDayMs = 86'400'000;
// Compared with an interval's age at each tick: one that is 50 s old at a tick is left alone and
// written at the next, when it is 110 s old.
constexpr std::int64_t kCheckpointAgeMs = 60'000;

// The rollup key is what kAddSlice's ON CONFLICT relies on, and the CHECK holds runtime to a
// single row. A NULL ended_at marks a session that has not ended; NULL interval columns mean that
// no interval was open.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  project_root TEXT NOT NULL,
  agent TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  state TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS rollup (
  day TEXT NOT NULL,
  project_root TEXT NOT NULL,
  agent TEXT NOT NULL,
  active_seconds INTEGER NOT NULL,
  idle_seconds INTEGER NOT NULL,
  PRIMARY KEY (day, project_root, agent)
);
CREATE TABLE IF NOT EXISTS runtime (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  session_id TEXT,
  project_root TEXT NOT NULL,
  agent TEXT NOT NULL,
  session_state TEXT NOT NULL,
  open_work INTEGER NOT NULL,
  interval_kind TEXT,
  interval_project TEXT,
  interval_agent TEXT,
  interval_started_at INTEGER
);
)sql";

// On a known id started_at is left out of the update, so a session that comes back keeps its first
// start while its end is cleared.
constexpr std::string_view kInsertSession =
    "INSERT INTO sessions (id, project_root, agent, started_at, ended_at, state) "
    "VALUES (?1, ?2, ?3, ?4, NULL, 'up') "
    "ON CONFLICT(id) DO UPDATE SET state = 'up', ended_at = NULL, "
    "project_root = excluded.project_root, agent = excluded.agent";
constexpr std::string_view kMarkSession =
    "UPDATE sessions SET state = ?1, ended_at = ?2, project_root = ?3, agent = ?4 WHERE id = ?5";
constexpr std::string_view kTouchSessionLabels =
    "UPDATE sessions SET project_root = ?1, agent = ?2 WHERE id = ?3 AND ended_at IS NULL";
// Adds to the row of that day and pair rather than replacing it: a stored 120 active seconds and a
// new 60 give 180.
constexpr std::string_view kAddSlice =
    "INSERT INTO rollup (day, project_root, agent, active_seconds, idle_seconds) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(day, project_root, agent) DO UPDATE SET "
    "active_seconds = active_seconds + excluded.active_seconds, "
    "idle_seconds = idle_seconds + excluded.idle_seconds";
constexpr std::string_view kPersistRuntime =
    "INSERT INTO runtime (id, session_id, project_root, agent, session_state, open_work, interval_kind, "
    "interval_project, interval_agent, interval_started_at) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, project_root = excluded.project_root, "
    "agent = excluded.agent, session_state = excluded.session_state, open_work = excluded.open_work, "
    "interval_kind = excluded.interval_kind, interval_project = excluded.interval_project, "
    "interval_agent = excluded.interval_agent, interval_started_at = excluded.interval_started_at";
// restore_runtime reads these columns by position, so their order and its indices must change
// together.
constexpr std::string_view kReadRuntime =
    "SELECT session_id, project_root, agent, session_state, open_work, interval_kind, interval_project, "
    "interval_agent, interval_started_at FROM runtime WHERE id = 1";
constexpr std::string_view kCloseLeftSession =
    "UPDATE sessions SET state = 'down', ended_at = COALESCE(ended_at, started_at) WHERE id = ?1";
// Leaves the day out because snapshot adds up all the days stored.
constexpr std::string_view kReadRollup = "SELECT project_root, agent, active_seconds, idle_seconds FROM rollup";

// Errors carry the message alone, as the callers print them.
Error plain(const Error& error) { return Error::msg(error.message()); }

template <class T>
Result<T> plain(Result<T> result) {
  if (!result) return fail(plain(result.error()));
  return result;
}

// Rounds down where C++ division rounds toward zero: -1 ms over a day gives -1, the day before the
// epoch, and not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The next UTC midnight after `ms`, saturating.
std::int64_t next_midnight(std::int64_t ms) {
  // The + 1 holds for a time exactly at midnight too, so the result lies after `ms` and the loop
  // in span_slices moves on.
  std::int64_t day = floor_div(ms, kDayMs) + 1;
  // Checked before the product below, which would overflow for such a day.
  if (day > std::numeric_limits<std::int64_t>::max() / kDayMs) return std::numeric_limits<std::int64_t>::max();
  return day * kDayMs;
}

// Years beyond four digits are written as the epoch's day.
std::string day_of(std::int64_t ms) {
  using namespace std::chrono;
  // Counts days from 1970-01-01: 90'000'000 ms floors to day 1, which is 1970-01-02.
  year_month_day date{sys_days{days{floor_div(ms, kDayMs)}}};
  int year = static_cast<int>(date.year());
  if (!date.ok() || year < 0 || year > 9999) return "1970-01-01";
  return fmt::format("{:04}-{:02}-{:02}", year, static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A difference can overflow upward only when b is negative and downward only when it is not, so
  // the sign of b picks the limit.
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::optional<SessionState> state_of_word(std::string_view word) {
  if (word == "up") return SessionState::Up;
  if (word == "sleeping") return SessionState::Sleeping;
  if (word == "down") return SessionState::Down;
  return std::nullopt;
}

Result<void> bind_optional_int(util::Statement& statement, int index, std::optional<std::int64_t> value) {
  return value ? statement.bind_int64(index, *value) : statement.bind_null(index);
}

Result<void> bind_optional_text(util::Statement& statement, int index, const std::optional<std::string>& value) {
  return value ? statement.bind_text(index, *value) : statement.bind_null(index);
}

}  // namespace

// From 23:59:58.500 to 00:00:02.300 the shares are 1500 and 2300 ms, which give 1 s on the first
// day and 2 s on the second. An end at or before the start gives no slices, so a clock that went
// back adds nothing.
std::vector<DaySlice> span_slices(std::int64_t start_ms, std::int64_t end_ms) {
  std::vector<DaySlice> slices;
  for (std::int64_t s = start_ms; s < end_ms;) {
    std::int64_t b = std::min(next_midnight(s), end_ms);
    if (b - s >= 1000) slices.push_back(DaySlice{day_of(s), (b - s) / 1000});
    s = b;
  }
  return slices;
}

Result<UsageStore> UsageStore::open(const fs::path& data_dir) {
  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) return fail(Error::msg(util::path_text(data_dir) + ": " + error.message()));
  const fs::path file = data_dir / kDatabaseFile;
  // A damaged file is set aside: the hours start again rather than stop.
  auto opened = util::open_setting_aside(file, [&]() -> Result<UsageStore> {
    // The hours are the user's alone; SQLite gives its journals the file's mode.
    TRY(util::prepare_private_file(file, "Runner usage storage must be a private regular file"));
    util::SqliteOpenOptions options;
    options.busy_timeout = std::chrono::seconds(2);
    util::Database db = TRY(util::Database::open(file, options));
    // Without WAL (a file system that refuses it) SQLite's default journal serves.
    (void)db.pragma("journal_mode", "WAL");
    // Has to run before restore_runtime, whose query needs the runtime table even in a new file.
    TRY(db.exec(kSchema));
    UsageStore store(std::move(db));
    // A failure to read the row back fails the opening as a whole, inside the function that
    // open_setting_aside runs.
    TRY(store.restore_runtime());
    return store;
  });
  if (!opened) return fail(Error::msg(util::path_text(file) + ": " + opened.error().message()));
  return opened;
}

Result<void> UsageStore::restore_runtime() {
  util::Statement read = TRY(plain(db_.prepare(kReadRuntime)));
  // A new database has no row yet: the members keep their defaults, with the session down.
  if (TRY(plain(read.step())) == util::StepResult::Done) return {};
  if (!read.column_is_null(0)) session_id_ = read.column_text(0);
  project_root_ = read.column_text(1);
  agent_ = read.column_text(2);
  state_ = state_of_word(read.column_text(3)).value_or(SessionState::Down);
  std::int64_t work = read.column_int64(4);
  // Clamped before the cast, which would otherwise wrap: a stored -1 becomes 0, not 4294967295.
  open_work_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(work, 0, std::numeric_limits<std::uint32_t>::max()));
  bool complete =
      !read.column_is_null(5) && !read.column_is_null(6) && !read.column_is_null(7) && !read.column_is_null(8);
  std::string kind = complete ? read.column_text(5) : "";
  // An interval comes back only with all four of its columns filled and a known kind; otherwise
  // none is open.
  if (kind == "idle" || kind == "active") {
    interval_ = OpenInterval{read.column_text(6), read.column_text(7), read.column_int64(8), kind == "idle"};
  }
  return {};
}

Result<void> UsageStore::repair_after_restart() {
  // Reset rather than closed: closing would count the time in which the program was not running.
  interval_.reset();
  open_work_ = 0;
  if (state_ != SessionState::Down) {
    state_ = SessionState::Down;
    // session_id_ itself is kept, so an Up event with the same id later reopens that session's
    // row.
    if (session_id_) {
      util::Statement close = TRY(plain(db_.prepare(kCloseLeftSession)));
      TRY(plain(close.bind_text(1, *session_id_)));
      TRY(plain(close.run()));
    }
  }
  return persist_runtime();
}

Result<void> UsageStore::apply(const MachineEvent& event, std::int64_t t) {
  if (const auto* session = std::get_if<SessionEvent>(&event)) {
    TRY(apply_session(*session, t));
  } else if (const auto* meter = std::get_if<MeterEvent>(&event)) {
    TRY(apply_meter(*meter, t));
  } else {
    return {};
  }
  // Written last, so the row holds the state after the event, with the interval that sync_interval
  // may just have opened.
  return persist_runtime();
}

Result<void> UsageStore::apply_session(const SessionEvent& event, std::int64_t t) {
  switch (event.state) {
    case SessionState::Down:
      // The interval closes at `t` before the state changes, so the time up to the event is
      // counted.
      TRY(close_interval(t));
      state_ = SessionState::Down;
      return mark_session(SessionState::Down, t);
    case SessionState::Sleeping:
      TRY(close_interval(t));
      state_ = SessionState::Sleeping;
      // No end is written: a sleeping session is still open, and a later Up with the same id
      // continues it.
      return mark_session(SessionState::Sleeping, std::nullopt);
    case SessionState::Up: break;
  }
  // An empty session_id_ equals no id, so the first Up takes the branch for a new session.
  if (session_id_ == event.runner_id) {
    if (state_ != SessionState::Down) {
      TRY(mark_session(SessionState::Up, std::nullopt));
    } else {
      // The same id after Down, or after a restart, which also leaves the state down: the upsert
      // clears the end.
      TRY(insert_session(event.runner_id, t));
    }
  } else {
    // A new session: what the previous one left open is not counted. A
    // previous session that went down keeps the end it was given then.
    interval_.reset();
    // Must come before session_id_ is overwritten, since it ends the previous session's row.
    if (session_id_ && state_ != SessionState::Down) TRY(mark_session_id(*session_id_, SessionState::Down, t));
    session_id_ = event.runner_id;
    // The new session starts idle until a meter event reports open work.
    open_work_ = 0;
    TRY(insert_session(event.runner_id, t));
  }
  // Set before sync_interval, which opens an interval only while the state is Up.
  state_ = SessionState::Up;
  return sync_interval(t);
}

Result<void> UsageStore::apply_meter(const MeterEvent& event, std::int64_t t) {
  // An empty label in the event keeps the one already known.
  if (!event.project_root.empty()) project_root_ = event.project_root;
  if (!event.agent.empty()) agent_ = event.agent;
  // The event carries the whole count, not a change to it.
  open_work_ = event.open_agent_work;
  // While the session sleeps or is down no interval opens; the labels and the count are kept for
  // the next Up of the same session.
  if (state_ == SessionState::Up) TRY(sync_interval(t));
  return touch_session_labels();
}

Result<void> UsageStore::checkpoint_open(std::int64_t t) {
  // A `t` earlier than the start gives a negative age and leaves the interval alone.
  if (!interval_ || saturating_sub(t, interval_->started_at) < kCheckpointAgeMs) return {};
  // Copied first because close_interval empties interval_. The copy starts at the same `t` at
  // which the old one ends, so no time is counted twice.
  OpenInterval reopened = *interval_;
  reopened.started_at = t;
  TRY(close_interval(t));
  interval_ = std::move(reopened);
  // tick calls this method without going through apply, so it has to save the new start itself.
  return persist_runtime();
}

Result<void> UsageStore::close_interval(std::int64_t t) {
  // Taken out of memory before the writes: if the second day's row fails after the first was
  // added, a later close cannot add the first day again.
  std::optional<OpenInterval> closing = std::exchange(interval_, std::nullopt);
  if (!closing) return {};
  util::Statement add = TRY(plain(db_.prepare(kAddSlice)));
  for (const DaySlice& slice : span_slices(closing->started_at, t)) {
    // SQLite refuses new bindings on a statement that was stepped and not reset, and an interval
    // across midnight runs this one more than once.
    TRY(plain(add.reset()));
    TRY(plain(add.bind_text(1, slice.day)));
    TRY(plain(add.bind_text(2, closing->project)));
    TRY(plain(add.bind_text(3, closing->agent)));
    // The seconds go into one column and 0 into the other, which the upsert adds without effect.
    TRY(plain(add.bind_int64(4, closing->idle ? 0 : slice.seconds)));
    TRY(plain(add.bind_int64(5, closing->idle ? slice.seconds : 0)));
    TRY(plain(add.run()));
  }
  return {};
}

// Only the kind counts, not the number: work going from 2 to 1 leaves the interval open, while 1
// to 0 closes the active one and opens an idle one at the same `t`. The old interval is written
// under its own labels, not the new ones.
Result<void> UsageStore::sync_interval(std::int64_t t) {
  bool idle = open_work_ == 0;
  if (interval_ && state_ == SessionState::Up && interval_->idle == idle && interval_->project == project_root_ &&
      interval_->agent == agent_) {
    return {};
  }
  TRY(close_interval(t));
  if (state_ == SessionState::Up) interval_ = OpenInterval{project_root_, agent_, t, idle};
  return {};
}

Result<void> UsageStore::insert_session(const std::string& id, std::int64_t started_at) {
  util::Statement insert = TRY(plain(db_.prepare(kInsertSession)));
  TRY(plain(insert.bind_text(1, id)));
  TRY(plain(insert.bind_text(2, project_root_)));
  TRY(plain(insert.bind_text(3, agent_)));
  TRY(plain(insert.bind_int64(4, started_at)));
  return plain(insert.run());
}

Result<void> UsageStore::mark_session(SessionState state, std::optional<std::int64_t> ended_at) {
  // Down or Sleeping before any session was seen succeeds without touching the sessions table.
  if (!session_id_) return {};
  return mark_session_id(*session_id_, state, ended_at);
}

// Writes the labels the store holds now along with the state. No `ended_at` is bound as NULL and
// so clears an end stored earlier.
Result<void> UsageStore::mark_session_id(const std::string& id, SessionState state,
                                         std::optional<std::int64_t> ended_at) {
  util::Statement mark = TRY(plain(db_.prepare(kMarkSession)));
  TRY(plain(mark.bind_text(1, name(state))));
  TRY(plain(bind_optional_int(mark, 2, ended_at)));
  TRY(plain(mark.bind_text(3, project_root_)));
  TRY(plain(mark.bind_text(4, agent_)));
  TRY(plain(mark.bind_text(5, id)));
  return plain(mark.run());
}

Result<void> UsageStore::touch_session_labels() {
  // A sleeping session still takes new labels; one that is down keeps those it ended with.
  if (state_ == SessionState::Down || !session_id_) return {};
  util::Statement touch = TRY(plain(db_.prepare(kTouchSessionLabels)));
  TRY(plain(touch.bind_text(1, project_root_)));
  TRY(plain(touch.bind_text(2, agent_)));
  TRY(plain(touch.bind_text(3, *session_id_)));
  return plain(touch.run());
}

Result<void> UsageStore::persist_runtime() {
  util::Statement persist = TRY(plain(db_.prepare(kPersistRuntime)));
  TRY(plain(bind_optional_text(persist, 1, session_id_)));
  TRY(plain(persist.bind_text(2, project_root_)));
  TRY(plain(persist.bind_text(3, agent_)));
  TRY(plain(persist.bind_text(4, name(state_))));
  TRY(plain(persist.bind_int64(5, open_work_)));
  if (interval_) {
    TRY(plain(persist.bind_text(6, interval_->idle ? "idle" : "active")));
    TRY(plain(persist.bind_text(7, interval_->project)));
    TRY(plain(persist.bind_text(8, interval_->agent)));
    TRY(plain(persist.bind_int64(9, interval_->started_at)));
  } else {
    // Bound as NULL so that the upsert wipes the columns of an interval that has since closed;
    // otherwise a restart would read it back as open.
    for (int index = 6; index <= 9; ++index) TRY(plain(persist.bind_null(index)));
  }
  return plain(persist.run());
}

Result<UsageSnapshot> UsageStore::snapshot(std::int64_t t) {
  PairTotals pairs;
  util::Statement rows = TRY(plain(db_.prepare(kReadRollup)));
  while (TRY(plain(rows.step())) == util::StepResult::Row) {
    // Rows of different days fall on the same key: 100 and 50 active seconds on two days give 150
    // for the pair.
    Totals& totals = pairs[{rows.column_text(0), rows.column_text(1)}];
    totals.first += rows.column_int64(2);
    totals.second += rows.column_int64(3);
  }
  if (interval_) {
    Totals& totals = pairs[{interval_->project, interval_->agent}];
    // Cut by the same function as in close_interval, so the figures match what closing at `t`
    // would have stored, though nothing is written.
    for (const DaySlice& slice : span_slices(interval_->started_at, t)) {
      (interval_->idle ? totals.second : totals.first) += slice.seconds;
    }
  }
  return snapshot_of(pairs);
}

}  // namespace corvandel::machine::usage
