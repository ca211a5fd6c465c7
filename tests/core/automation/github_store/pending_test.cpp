// The scheduler's sweep that turns waiting GitHub events into runs.
#include <gtest/gtest.h>

#include "tests/core/automation/github_store/fixture.h"

namespace corvandel::automations::test {
namespace {

// Every test drives the scheduler's sweep through the two wrappers below and shapes the database
// directly with SQL where the store offers no shortcut.
class Pending : public WatchTest {
 protected:
  DueRuns sweep(std::int64_t now = kTen) {
    return value_of(github_store::queue_github_pending(store_, now, kOwner));
  }

  // Returns the ids in the order the sweep queued them and also expects that nothing was paused,
  // so a test that expects a pause has to call sweep() itself.
  std::vector<std::string> swept(std::int64_t now = kTen) {
    const DueRuns due = sweep(now);
    EXPECT_TRUE(due.paused.empty());
    std::vector<std::string> ids;
    for (const AutomationRun& run : due.queued) ids.push_back(run.automation.id);
    return ids;
  }

  // The next check time is written straight into the row. The returned value is the copy made
  // before that update, so its own next check is out of date, while its id and version still match
  // the row.
  Automation watch_at(std::int64_t next_check) {
    const Automation watch = create(watch_config());
    exec("UPDATE automations SET next_run_at=" + std::to_string(next_check) + " WHERE id='" + watch.id + "'");
    return watch;
  }

  // Takes a queued run through start to Exited. Until a watch's run has ended, the sweep queues no
  // further event for that watch, so the tests call this to let the next event through.
  void finish(const AutomationRun& queued) {
    AutomationRun run = value_of(start_automation_run(store_, queued.id, kTen));
    run.status = RunStatus::Exited;
    check(record_automation_run(store_, run));
  }
};

TEST_F(Pending, OnePassQueuesRunsForTheTwoWatchesCheckedEarliestAndEachWatchWorksThroughItsEvents) {
  // Created in a different order from their check times, so the expected order can only come from
  // next_run_at.
  const Automation later = watch_at(kTen + 2 * kMinute);
  const Automation earliest = watch_at(kTen + kMinute);
  const Automation last = watch_at(kTen + 3 * kMinute);
  store_waiting(later, {event(1)});
  store_waiting(earliest, {event(2), event(3)});
  store_waiting(last, {event(4)});
  // Has the earliest check time of all but no event, and must not use up one of the two places.
  const Automation idle = watch_at(kTen);

  const DueRuns first = sweep();
  ASSERT_EQ(first.queued.size(), 2u);
  EXPECT_EQ(first.queued[0].automation.id, earliest.id);
  EXPECT_EQ(first.queued[1].automation.id, later.id);
  for (const AutomationRun& run : first.queued) {
    EXPECT_EQ(run.trigger, RunTrigger::Github);
    EXPECT_EQ(run.status, RunStatus::Queued);
    EXPECT_EQ(run.scheduled_at, kTen);
  }
  // Of its two events the watch takes the one stored first; event(3) waits for this run to end.
  EXPECT_EQ(first.queued[0].trigger_event, event(2));
  EXPECT_EQ(first.queued[1].trigger_event, event(1));

  // Both watches have a run, and the store takes no third.
  EXPECT_EQ(swept(), std::vector<std::string>{});
  finish(first.queued[0]);
  // One place is free again. It goes to the earliest watch and not to the last one, because the
  // sweep leaves the order by next check time as it was.
  const DueRuns second = sweep();
  ASSERT_EQ(second.queued.size(), 1u);
  EXPECT_EQ(second.queued[0].automation.id, earliest.id);
  EXPECT_EQ(second.queued[0].trigger_event, event(3));

  finish(first.queued[1]);
  finish(second.queued[0]);
  // Only now have the two earlier watches run out of events, so the third gets its turn.
  EXPECT_EQ(swept(), std::vector<std::string>{last.id});
  EXPECT_EQ(waiting(idle), 0);
  EXPECT_EQ(integer("SELECT count(*) FROM automation_github_events WHERE run_id IS NULL"), 0);
}

TEST_F(Pending, OnlyTheCurrentGenerationOfAnEnabledWatchIsQueued) {
  const Automation watch = create(watch_config());
  store_waiting(watch, {event(1)});

  // Paused: the event waits; enabled again under the same generation, it
  // is taken.
  exec("UPDATE automations SET enabled=0 WHERE id='" + watch.id + "'");
  EXPECT_EQ(swept(), std::vector<std::string>{});
  const Automation resumed = edit(value_of(automation(store_, project_, watch.id)), watch_config(), kTen);
  const DueRuns due = sweep();
  ASSERT_EQ(due.queued.size(), 1u);
  EXPECT_EQ(due.queued[0].trigger_event, event(1));
  // Ends the run so that the empty sweep further down is due to the generation and not to a run
  // still in progress.
  finish(due.queued[0]);

  // A reset strands what the old generation found.
  store_waiting(resumed, {event(2)});
  AutomationConfig changed = watch_config();
  // Other labels make it a different watch, which gives it a new generation.
  std::get<github_trigger::Trigger::Github>(changed.trigger.value).watch.labels = {"triage"};
  edit(value_of(automation(store_, project_, watch.id)), changed, kTen);
  EXPECT_EQ(swept(), std::vector<std::string>{});
  // The row of event(2) still exists, but the pending count takes in only the current generation.
  EXPECT_EQ(value_of(github_store::github_poll_states(store_, project_)).at(0).pending, 0u);
}

TEST_F(Pending, AWatchWhoseStoredRecordsNoLongerReadIsPausedAndTheOthersGoOn) {
  struct Case {
    const char* name;
    std::string damage;  // SQL with $ for the automation id
  };
  const std::vector<Case> cases = {
      {"event record", "UPDATE automation_github_events SET record='{\"key\":1}' WHERE automation_id='$'"},
      {"poll record", "UPDATE automation_github_polls SET record=json_set(record,'$.failures','x') WHERE "
                      "automation_id='$'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An hour ahead of the healthy watch, so the sweep meets the damaged one first and has to get
    // past it.
    const Automation broken = watch_at(kTen - kHour);
    store_waiting(broken, {event(1)});
    std::string sql = c.damage;
    // The last $ is the placeholder. An earlier one can belong to a JSON path such as $.failures
    // and must stay.
    sql.replace(sql.rfind('$'), 1, broken.id);
    exec(sql);
    const Automation healthy = watch_at(kTen);
    store_waiting(healthy, {event(2)});

    const DueRuns due = sweep();
    ASSERT_EQ(due.queued.size(), 1u);
    EXPECT_EQ(due.queued[0].automation.id, healthy.id);
    ASSERT_EQ(due.paused.size(), 1u);
    EXPECT_EQ(due.paused[0].automation_id, broken.id);
    EXPECT_EQ(due.paused[0].reason.message(), "Paused automation " + broken.id + " because it cannot run as stored");
    EXPECT_EQ(column(broken, "enabled"), 0);
    EXPECT_EQ(column(broken, "version"), broken.version + 1);
    // Pausing keeps the waiting event; it is neither dropped nor tied to a run.
    EXPECT_EQ(waiting(broken), 1);
    // Frees the place for the next case. The broken watch needs no cleanup, since it is now
    // disabled.
    finish(due.queued[0]);
  }

  // A poll record that is not JSON at all is left to the due check.
  const Automation garbled = watch_at(kTen - kHour);
  store_waiting(garbled, {event(3)});
  exec("UPDATE automation_github_polls SET record='{' WHERE automation_id='" + garbled.id + "'");
  EXPECT_EQ(swept(), std::vector<std::string>{});
  EXPECT_EQ(column(garbled, "enabled"), 1);
}

TEST_F(Pending, AnEventTakenMeanwhileLeavesNoRunBehind) {
  const Automation watch = create(watch_config());
  store_waiting(watch, {event(1)});
  // Another writer reserves the event between the pick and the reservation.
  exec("CREATE TEMP TRIGGER take_first AFTER INSERT ON automation_runs BEGIN "
       "UPDATE automation_github_events SET run_id=NEW.id; END");
  // Taken after the trigger exists, so the comparison below covers only what the sweep itself
  // does.
  const std::string before = dump(db());
  auto taken = github_store::queue_github_pending(store_, kTen, kOwner);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().full_message(), "GitHub event was already reserved");
  // The inserted run and the trigger's own update are both rolled back.
  EXPECT_EQ(dump(db()), before);
  // Unlike an unreadable record, this failure goes back to the caller and does not pause the
  // watch.
  EXPECT_EQ(column(watch, "enabled"), 1);
}

}  // namespace
}  // namespace corvandel::automations::test
