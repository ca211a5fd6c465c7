/*
 * Feeds session and meter events with chosen times into a UsageStore and checks what it writes to
 * SQLite and what it reports. The store keeps one open interval for the current project, agent and
 * kind; a meter change, a sleep or stop, or a due checkpoint turns it into whole seconds in
 * rollup, split by UTC day. The helpers rollup() and sessions() read the tables through a
 * connection of their own, so they see what was written and not what the store holds in memory.
 * Later tests reopen the same folder to check what a restart restores or repairs, and then how
 * snapshots add up the hours.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/sqlite.h"
#include "core/workspace/machine/usage.h"
#include "tests/support/test_support.h"

namespace corvandel::machine::usage {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;

// Lies exactly on a UTC midnight, so a time just before it belongs to 2026-02-28 and one from it
// onwards to 2026-03-01.
constexpr std::int64_t kMarch1Ms = 1772323200000;  // 2026-03-01T00:00:00Z
constexpr std::int64_t kMinute = 60'000;

TEST(SpanSlices, CutsAtUtcMidnightsAndDropsPartSeconds) {
  struct Case {
    std::int64_t start, end;
    std::vector<DaySlice> expected;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Part seconds are dropped for each day, not for the whole span. From 500 ms before midnight to
  // 1500 ms after it is 2000 ms, yet the first day gets 0 s and no slice and the second gets 1 s.
  // An empty or reversed span gives no slices.
  const Case cases[] = {
      {kMarch1Ms, kMarch1Ms + 999, {}},
      {kMarch1Ms, kMarch1Ms + 1999, {{"2026-03-01", 1}}},
      {kMarch1Ms - 30'000, kMarch1Ms + 45'000, {{"2026-02-28", 30}, {"2026-03-01", 45}}},
      {kMarch1Ms - 500, kMarch1Ms + 1500, {{"2026-03-01", 1}}},
      {kMarch1Ms - 86'400'000, kMarch1Ms + 86'400'000, {{"2026-02-28", 86'400}, {"2026-03-01", 86'400}}},
      {kMarch1Ms, kMarch1Ms, {}},
      {kMarch1Ms + 5000, kMarch1Ms, {}},
      {0, 2000, {{"1970-01-01", 2}}},
      // Saturates instead of overflowing; a day past the calendar is the epoch's.
      {kMax - 5000, kMax, {{"1970-01-01", 5}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(span_slices(c.start, c.end), c.expected) << c.start << ".." << c.end;
  }
}

using Row = std::tuple<std::string, std::string, std::string, std::int64_t, std::int64_t>;

std::vector<Row> rollup(const fs::path& dir) {
  auto db = util::Database::open(dir / std::string(kDatabaseFile)).value();
  // The ordering makes the result a fixed list, so tests can compare the whole table at once and
  // would also notice an extra row.
  auto rows = db.prepare(
                    "SELECT day, project_root, agent, active_seconds, idle_seconds FROM rollup "
                    "ORDER BY day, project_root, agent")
                  .value();
  std::vector<Row> out;
  while (rows.step().value() == util::StepResult::Row) {
    out.emplace_back(rows.column_text(0), rows.column_text(1), rows.column_text(2), rows.column_int64(3),
                     rows.column_int64(4));
  }
  return out;
}

// ended_at is empty until the session goes down; a sleeping session has no end either. The
// defaulted comparison lets a test check a whole row in one line.
struct SessionRow {
  std::string project_root, agent;
  std::int64_t started_at;
  std::optional<std::int64_t> ended_at;
  std::string state;
  bool operator==(const SessionRow&) const = default;
};

std::map<std::string, SessionRow> sessions(const fs::path& dir) {
  auto db = util::Database::open(dir / std::string(kDatabaseFile)).value();
  auto rows = db.prepare("SELECT id, project_root, agent, started_at, ended_at, state FROM sessions").value();
  std::map<std::string, SessionRow> out;
  while (rows.step().value() == util::StepResult::Row) {
    std::optional<std::int64_t> ended;
    // SQLite reads a NULL integer as 0, which would look like an end in 1970, so NULL is checked
    // first and kept as an empty optional.
    if (!rows.column_is_null(4)) ended = rows.column_int64(4);
    out[rows.column_text(0)] = {rows.column_text(1), rows.column_text(2), rows.column_int64(3), ended,
                                rows.column_text(5)};
  }
  return out;
}

MachineEvent session(const std::string& id, SessionState state) { return SessionEvent{id, MachineKind::Local, state}; }
// The activity follows from work, so the two cannot disagree. The runner name and the time of 0
// are fillers: the tests expect the store to use the time given to apply() and to put the labels
// on the session that is up.
MachineEvent meter(const std::string& project, const std::string& agent, std::uint32_t work) {
  return MeterEvent{"ignored", project, agent, work > 0 ? Activity::Active : Activity::Idle, 0, work};
}

// open() can be called again on the same folder, which is how the tests act out a restart.
// GoogleTest builds a new fixture for each test, so no database is shared between tests.
class HoursStore : public ::testing::Test {
 protected:
  UsageStore open() { return UsageStore::open(dir_.path()).value(); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

TEST_F(HoursStore, OpenCreatesTheFolderAndRunsInWal) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so the store has to create both levels. WAL mode is recorded
  // in the database file, which is why a second connection can see it.
  fs::path nested = dir / "a" / "b";
  ASSERT_TRUE(UsageStore::open(nested));
  auto db = util::Database::open(nested / std::string(kDatabaseFile)).value();
  EXPECT_EQ(db.pragma("journal_mode").value(), "wal");
}

// The hours are the user's alone, also in a file an older version left
// open to others.
TEST_F(HoursStore, TheDatabaseAndItsLogArePrivate) {
  const fs::path file = dir() / std::string(kDatabaseFile);
  // The first round covers a new file. At its end the file is opened up to group and others, so
  // the second round shows that opening an existing store narrows it to 0600 again.
  for (int start = 0; start < 2; ++start) {
    {
      UsageStore store = open();
      EXPECT_EQ(corvandel::testing::mode_of(file), 0600u) << "start " << start;
      // Checked while the store is still open, because SQLite normally removes the log when the
      // last connection closes.
      EXPECT_EQ(corvandel::testing::mode_of(dir() / (std::string(kDatabaseFile) + "-wal")), 0600u) << "start " << start;
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
}

TEST_F(HoursStore, MeterChangesCloseOneIntervalAndOpenTheNext) {
  UsageStore store = open();
  ASSERT_TRUE(store.apply(session("s1", SessionState::Up), kMarch1Ms));
  ASSERT_TRUE(store.apply(meter("/p", "codex", 0), kMarch1Ms));
  // Closes the idle interval at 10 s and opens an active one. The last field of OpenInterval is
  // true for idle, so false here means active.
  ASSERT_TRUE(store.apply(meter("/p", "codex", 1), kMarch1Ms + 10'000));
  ASSERT_TRUE(store.interval());
  EXPECT_EQ(*store.interval(), (OpenInterval{"/p", "codex", kMarch1Ms + 10'000, false}));
  // An empty project or agent keeps the one before.
  ASSERT_TRUE(store.apply(meter("", "", 2), kMarch1Ms + 20'000));
  // Work rose from 1 to 2, but project, agent and kind stayed the same, so the interval runs on
  // from its first start instead of being cut.
  EXPECT_EQ(store.interval()->started_at, kMarch1Ms + 10'000);
  ASSERT_TRUE(store.apply(meter("", "claude", 1), kMarch1Ms + 25'000));
  ASSERT_TRUE(store.apply(session("s1", SessionState::Sleeping), kMarch1Ms + 27'500));
  EXPECT_FALSE(store.interval());
  // Idle ran from 0 to 10 s and codex from 10 to 25 s, giving 10 and 15. Claude ran from 25 to
  // 27.5 s, and the half second is dropped, giving 2.
  EXPECT_EQ(rollup(dir()),
            (std::vector<Row>{{"2026-03-01", "/p", "claude", 2, 0}, {"2026-03-01", "/p", "codex", 15, 10}}));
  EXPECT_EQ(sessions(dir()).at("s1"), (SessionRow{"/p", "claude", kMarch1Ms, std::nullopt, "sleeping"}));
}

TEST_F(HoursStore, GoingUpAgainWithTheSameIdRevivesTheRow) {
  UsageStore store = open();
  ASSERT_TRUE(store.apply(session("s1", SessionState::Up), kMarch1Ms));
  ASSERT_TRUE(store.apply(session("s1", SessionState::Down), kMarch1Ms + kMinute));
  EXPECT_EQ(sessions(dir()).at("s1").ended_at, kMarch1Ms + kMinute);
  ASSERT_TRUE(store.apply(session("s1", SessionState::Up), kMarch1Ms + 2 * kMinute));
  // The second start clears the end but keeps the first started_at. The row in rollup holds only
  // the 60 idle seconds before the stop, filed under empty labels because no meter had named any;
  // the new interval has only just opened.
  EXPECT_EQ(sessions(dir()).at("s1"), (SessionRow{"", "", kMarch1Ms, std::nullopt, "up"}));
  EXPECT_EQ(rollup(dir()), (std::vector<Row>{{"2026-03-01", "", "", 0, 60}}));
}

TEST_F(HoursStore, ANewSessionWhileAnotherIsUpClosesItAndDropsItsInterval) {
  UsageStore store = open();
  ASSERT_TRUE(store.apply(session("s1", SessionState::Up), kMarch1Ms));
  ASSERT_TRUE(store.apply(meter("/p", "codex", 1), kMarch1Ms));
  // No stop came for s1, so it is closed at the moment s2 starts. Its 30 active seconds are
  // discarded, not written, which is why rollup stays empty. The labels carry over to s2, but the
  // open work does not, so the new interval is idle.
  ASSERT_TRUE(store.apply(session("s2", SessionState::Up), kMarch1Ms + 30'000));
  auto rows = sessions(dir());
  EXPECT_EQ(rows.at("s1").state, "down");
  EXPECT_EQ(rows.at("s1").ended_at, kMarch1Ms + 30'000);
  EXPECT_EQ(rows.at("s2"), (SessionRow{"/p", "codex", kMarch1Ms + 30'000, std::nullopt, "up"}));
  EXPECT_TRUE(rollup(dir()).empty());
  EXPECT_EQ(store.open_work(), 0u);
  EXPECT_EQ(*store.interval(), (OpenInterval{"/p", "codex", kMarch1Ms + 30'000, true}));
}

TEST_F(HoursStore, ASessionThatWentDownKeepsItsEndWhenTheNextStarts) {
  UsageStore store = open();
  ASSERT_TRUE(store.apply(session("s1", SessionState::Up), kMarch1Ms));
  ASSERT_TRUE(store.apply(session("s1", SessionState::Down), kMarch1Ms + kMinute));
  // Unlike a session that is still up, s1 already has an end. The start of s2 at 90 minutes must
  // not move it from 1 minute.
  ASSERT_TRUE(store.apply(session("s2", SessionState::Up), kMarch1Ms + 90 * kMinute));
  EXPECT_EQ(sessions(dir()).at("s1"), (SessionRow{"", "", kMarch1Ms, kMarch1Ms + kMinute, "down"}));
}

TEST_F(HoursStore, CheckpointsWriteOnceAMinuteIntoTheSameRow) {
  UsageStore store = open();
  ASSERT_TRUE(store.apply(session("s1", SessionState::Up), kMarch1Ms));
  ASSERT_TRUE(store.apply(meter("/p", "codex", 1), kMarch1Ms));
  // One millisecond short of a minute writes nothing and leaves the interval as it was, so that
  // time is still counted by the next checkpoint.
  ASSERT_TRUE(store.checkpoint_open(kMarch1Ms + 59'999));
  EXPECT_TRUE(rollup(dir()).empty());
  ASSERT_TRUE(store.checkpoint_open(kMarch1Ms + kMinute));
  // The first write moved the start to 60,000 ms, so this one covers 60,400 ms and adds 60 s to
  // the same row, 120 in all. The start then moves to the checkpoint's own time, and the spare 400
  // ms are not carried on.
  ASSERT_TRUE(store.checkpoint_open(kMarch1Ms + 2 * kMinute + 400));
  EXPECT_EQ(rollup(dir()), (std::vector<Row>{{"2026-03-01", "/p", "codex", 120, 0}}));
  EXPECT_EQ(store.interval()->started_at, kMarch1Ms + 2 * kMinute + 400);
}

TEST_F(HoursStore, OtherEventsLeaveTheDatabaseAlone) {
  UsageStore store = open();
  ASSERT_TRUE(store.apply(TurnStarted{"t", "codex"}, kMarch1Ms));
  auto db = util::Database::open(dir() / std::string(kDatabaseFile)).value();
  // The query can only be prepared if both tables exist, so a sum of 0 shows that opening creates
  // them empty and that a turn event adds no row to either.
  auto count = db.prepare("SELECT (SELECT count(*) FROM runtime) + (SELECT count(*) FROM sessions)").value();
  ASSERT_EQ(count.step().value(), util::StepResult::Row);
  EXPECT_EQ(count.column_int64(0), 0);
}

TEST_F(HoursStore, RestoresTheRuntimeRowAndOnlyWhatItCanRead) {
  {
    // The inner scope destroys this store before the next one opens, so the values checked below
    // can only come from the file.
    UsageStore store = open();
    ASSERT_TRUE(store.apply(session("s1", SessionState::Up), kMarch1Ms));
    ASSERT_TRUE(store.apply(meter("/p", "codex", 3), kMarch1Ms + 1000));
  }
  UsageStore restored = open();
  EXPECT_EQ(restored.state(), SessionState::Up);
  EXPECT_EQ(restored.session_id(), "s1");
  EXPECT_EQ(restored.open_work(), 3u);
  EXPECT_EQ(restored.project_root(), "/p");
  EXPECT_EQ(*restored.interval(), (OpenInterval{"/p", "codex", kMarch1Ms + 1000, false}));

  auto db = util::Database::open(dir() / std::string(kDatabaseFile)).value();
  // Neither word is one the store knows. The interval is dropped and the state falls back to Down,
  // but opening still succeeds.
  ASSERT_TRUE(db.exec("UPDATE runtime SET interval_kind = 'busy', session_state = 'paused'"));
  UsageStore odd = open();
  EXPECT_FALSE(odd.interval());
  EXPECT_EQ(odd.state(), SessionState::Down);
  // The kind is valid again but the agent is missing, so the interval is still dropped. The state
  // is judged separately and is read as Sleeping.
  ASSERT_TRUE(db.exec("UPDATE runtime SET interval_kind = 'idle', interval_agent = NULL, session_state = 'sleeping'"));
  UsageStore partial = open();
  EXPECT_FALSE(partial.interval());
  EXPECT_EQ(partial.state(), SessionState::Sleeping);
}

TEST_F(HoursStore, RepairClosesTheLeftSessionAtItsStartAndForgetsTheInterval) {
  {
    UsageStore store = open();
    ASSERT_TRUE(store.apply(session("s1", SessionState::Up), kMarch1Ms));
    ASSERT_TRUE(store.apply(meter("/p", "codex", 1), kMarch1Ms));
  }
  UsageStore store = open();
  ASSERT_TRUE(store.repair_after_restart());
  // Start and end are equal, so the session counts as having no length. When it really ended is
  // unknown after a restart, and the open interval is not counted either.
  EXPECT_EQ(sessions(dir()).at("s1"), (SessionRow{"/p", "codex", kMarch1Ms, kMarch1Ms, "down"}));
  // Opened once more to show that the repair was written to the file and not just made in memory.
  UsageStore reopened = open();
  EXPECT_EQ(reopened.state(), SessionState::Down);
  EXPECT_EQ(reopened.open_work(), 0u);
  EXPECT_FALSE(reopened.interval());
  EXPECT_TRUE(rollup(dir()).empty());
}

std::string snapshot_text(UsageStore& store, std::int64_t t) { return to_json_text(store.snapshot(t).value()); }

TEST_F(HoursStore, EmptySnapshotShowsThePlanAndNothingUsed) {
  UsageStore store = open();
  // Compares the exact text, which also fixes the order of the keys and the number formats: 50 for
  // the included hours, but 50.0 for those left.
  EXPECT_EQ(snapshot_text(store, kMarch1Ms),
            R"({"plan":"solo","includedHours":50,"overagePerHour":null,"byok":true,"activeSeconds":0,)"
            R"("idleSeconds":0,"usedHours":0.0,"leftHours":50.0,"byProject":[],"byAgent":[]})");
}

TEST_F(HoursStore, SnapshotSumsDaysAndOrdersSlicesByActiveThenName) {
  auto db = util::Database::open(dir() / std::string(kDatabaseFile)).value();
  UsageStore store = open();
  // Inserted after the store is open, because opening it creates the rollup table.
  ASSERT_TRUE(
      db.exec("INSERT INTO rollup VALUES "
              "('2026-02-28', '/b', 'codex', 1800, 10),"
              "('2026-03-01', '/b', 'codex', 1800, 0),"
              "('2026-03-01', '/a', 'claude', 1800, 0),"
              "('2026-03-01', '/A', 'claude', 1800, 0),"
              "('2026-03-01', '/idle', '', 0, 99),"
              "('2026-03-01', '', 'grok', 0, 5)"));
  UsageSnapshot snapshot = store.snapshot(kMarch1Ms).value();
  // Four rows of 1800 s make 7200 s, or 2 hours, leaving 48 of the 50. The idle seconds 10, 99 and
  // 5 make 114 and use up no hours.
  EXPECT_EQ(snapshot.active_seconds, 7200);
  EXPECT_EQ(snapshot.idle_seconds, 114);
  EXPECT_DOUBLE_EQ(snapshot.used_hours, 2.0);
  EXPECT_DOUBLE_EQ(snapshot.left_hours, 48.0);
  // Equal active time is ordered by the bytes of the name, so "/A" comes before "/a". Idle time
  // plays no part: the empty project with 5 s comes before "/idle" with 99 s.
  EXPECT_EQ(
      snapshot.by_project,
      (std::vector<UsageSlice>{{"/b", 3600, 10}, {"/A", 1800, 0}, {"/a", 1800, 0}, {"", 0, 5}, {"/idle", 0, 99}}));
  EXPECT_EQ(snapshot.by_agent,
            (std::vector<UsageSlice>{{"claude", 3600, 0}, {"codex", 3600, 10}, {"", 0, 99}, {"grok", 0, 5}}));
}

TEST_F(HoursStore, SnapshotCountsTheOpenIntervalUpToNowWithoutClosingIt) {
  UsageStore store = open();
  ASSERT_TRUE(store.apply(session("s1", SessionState::Up), kMarch1Ms));
  ASSERT_TRUE(store.apply(meter("/p", "codex", 1), kMarch1Ms));
  // Half a second is no whole second yet, so the open interval adds nothing.
  EXPECT_EQ(store.snapshot(kMarch1Ms + 500).value().active_seconds, 0);
  UsageSnapshot snapshot = store.snapshot(kMarch1Ms + 90'000).value();
  EXPECT_EQ(snapshot.active_seconds, 90);
  EXPECT_EQ(snapshot.by_project, (std::vector<UsageSlice>{{"/p", 90, 0}}));
  EXPECT_EQ(snapshot.by_agent, (std::vector<UsageSlice>{{"codex", 90, 0}}));
  // The 90 s appear in the snapshot only. Nothing is written and the start stays put, so closing
  // the interval later counts that time once.
  EXPECT_TRUE(rollup(dir()).empty());
  EXPECT_EQ(store.interval()->started_at, kMarch1Ms);
}

TEST_F(HoursStore, UsedAndLeftHours) {
  auto db = util::Database::open(dir() / std::string(kDatabaseFile)).value();
  UsageStore store = open();
  ASSERT_TRUE(db.exec("INSERT INTO rollup VALUES ('2026-03-01', '/p', 'codex', 5400, 0)"));
  EXPECT_DOUBLE_EQ(store.snapshot(kMarch1Ms).value().used_hours, 1.5);
  // Makes 183,600 s, one hour more than the plan includes. The used hours go on to 51, while the
  // hours left stop at 0 instead of reaching -1.
  ASSERT_TRUE(db.exec("UPDATE rollup SET active_seconds = 51 * 3600"));
  UsageSnapshot over = store.snapshot(kMarch1Ms).value();
  EXPECT_DOUBLE_EQ(over.used_hours, 51.0);
  EXPECT_EQ(over.left_hours, 0.0);
  // The line above would also accept -0.0, which compares equal to 0.0 but would carry a minus
  // sign when printed.
  EXPECT_FALSE(std::signbit(over.left_hours));
}

}  // namespace
}  // namespace corvandel::machine::usage
