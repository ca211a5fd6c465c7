/*
 * Checks how active machine time is measured, stored and read back. Events enter through record,
 * or through a LocalMachine that records them itself; a clock thread closes the open interval into
 * the rollup table, and current adds the part still open. A manual clock replaces real waiting, so
 * seconds can be compared exactly. The store sits in one process-wide slot, which must be filled
 * by install and emptied again after each test.
 */
#include <gtest/gtest.h>

#include "core/base/util/sqlite.h"
#include "core/workspace/machine/machine.h"
#include "core/workspace/machine/usage.h"
#include "tests/core/workspace/machine/clocks.h"
#include "tests/support/test_support.h"

namespace corvandel::machine::usage {
namespace {

using corvandel::testing::TempDir;
using testing::ManualClock;

constexpr std::int64_t kMarch1 = 1772323200000;  // 2026-03-01T00:00:00Z

// Joins the clock thread and empties the slot whatever the test did.
struct Installed {
  // Declared after the folder and the clock in each test, so it is destroyed first and the thread
  // is gone before the folder is.
  ~Installed() { uninstall(); }
};

// Reads the database through a connection of its own, so it sees only what has been written and
// not the open interval. coalesce is needed because a sum over no rows is NULL.
std::int64_t active_in_rollup(const std::filesystem::path& dir) {
  auto db = util::Database::open(dir / std::string(kDatabaseFile)).value();
  auto sum = db.prepare("SELECT coalesce(sum(active_seconds), 0) FROM rollup").value();
  EXPECT_EQ(sum.step().value(), util::StepResult::Row);
  return sum.column_int64(0);
}

TEST(HoursMeter, ClockThreadChecksPointTheOpenIntervalEachMinute) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>(kMarch1);
  Installed installed;
  ASSERT_TRUE(install(dir.path(), clock));
  // The thread has to be waiting before events are recorded and the clock is released; the number
  // rises by one for each further wait.
  clock->await_wait(1);
  record(SessionEvent{"s1", MachineKind::Local, SessionState::Up}, kMarch1);
  record(MeterEvent{"s1", "/p", "codex", Activity::Active, kMarch1, 1}, kMarch1);
  // Other kinds are not recorded.
  record(TurnFinished{"t", "codex", true}, kMarch1);

  // Half a minute in, the thread wakes but writes nothing. At 61 seconds it writes the whole
  // interval, 61 and not 60.
  clock->release_at(kMarch1 + 30'000);
  clock->await_wait(2);
  EXPECT_EQ(active_in_rollup(dir.path()), 0);
  clock->release_at(kMarch1 + 61'000);
  clock->await_wait(3);
  EXPECT_EQ(active_in_rollup(dir.path()), 61);
  for (auto period : clock->periods()) EXPECT_EQ(period, std::chrono::milliseconds(60'000));

  // The snapshot counts the reopened interval up to the clock's now.
  clock->set(kMarch1 + 91'000);
  UsageSnapshot snapshot = current().value();
  // 61 seconds already written plus 30 from the interval reopened at 61'000 make 91.
  EXPECT_EQ(snapshot.active_seconds, 91);
  EXPECT_EQ(snapshot.by_agent, (std::vector<UsageSlice>{{"codex", 91, 0}}));
}

TEST(HoursMeter, WithoutAStoreNothingIsRecordedAndTheCallsSaySo) {
  // Empties the slot first, so the result doesn't depend on an earlier test.
  uninstall();
  const std::string kNotOpen = "Machine hours storage is not open";
  EXPECT_EQ(tick(kMarch1).error().message(), kNotOpen);
  EXPECT_EQ(current().error().message(), kNotOpen);
  record(SessionEvent{"s1", MachineKind::Local, SessionState::Up}, kMarch1);

  TempDir file_in_the_way;
  // A plain file stands where the folder should be, so install fails, and the failure must leave
  // the slot empty.
  corvandel::testing::write_file(file_in_the_way / "data", "");
  EXPECT_FALSE(install(file_in_the_way / "data", std::make_shared<ManualClock>(kMarch1)));
  EXPECT_EQ(current().error().message(), kNotOpen);
}

TEST(HoursMeter, TheSessionRecordsEachEventBeforeItsListenerHearsIt) {
  TempDir dir;
  // Ten minutes ahead of the events' own times, so the open interval counts.
  auto clock = std::make_shared<ManualClock>(machine::now_ms() + 600'000);
  Installed installed;
  ASSERT_TRUE(install(dir.path(), clock));
  LocalMachine machine;
  bool recorded_first = false;
  machine.listen([&](const MachineEvent& event) {
    const auto* meter = std::get_if<MeterEvent>(&event);
    // The listener hears every kind of event; only the active meter event says that the turn's
    // time has begun to count.
    if (meter == nullptr || meter->activity != Activity::Active) return;
    auto snapshot = current();
    // Calls current from inside the listener, which works only if the event was stored before it
    // was passed on.
    recorded_first = snapshot && snapshot->active_seconds > 0 && snapshot->by_project.size() == 1 &&
                     snapshot->by_project[0].name == "/p";
  });
  ASSERT_TRUE(machine.start());
  ASSERT_TRUE(machine.begin_turn_in("t1", "codex", "/p"));
  // Also fails when no active meter event arrives, since the flag starts out false.
  EXPECT_TRUE(recorded_first);
}

}  // namespace
}  // namespace corvandel::machine::usage
