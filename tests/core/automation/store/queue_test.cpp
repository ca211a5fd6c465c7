// Queueing runs: owner, version, limits, scheduled times and the due sweep.
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "core/work/workflows/scheduler.h"
#include "tests/core/automation/store/fixture.h"

namespace corvandel::automations::test {
namespace {

using RunQueue = StoreTest;
using Kind = QueueUnavailable::Kind;

// The kind and its text are both checked, so they cannot drift apart. The ASSERT lines leave only
// this helper; the calling test goes on after a failure.
void expect_refusal(const Result<AutomationRun>& result, Kind kind, const std::string& label = {}) {
  ASSERT_FALSE(result) << label;
  const QueueUnavailable* refusal = result.error().find<QueueUnavailable>();
  ASSERT_NE(refusal, nullptr) << label << ": " << result.error().full_message();
  EXPECT_EQ(refusal->kind, kind) << label;
  EXPECT_EQ(result.error().full_message(), queue_unavailable_text(kind)) << label;
}

// The automations of earlier cases stay in the store, so the order of the cases matters: each now
// must lie before the next times left behind. "On time" leaves 11:00, and the case after it sweeps
// one millisecond earlier, so exactly one automation is due.
TEST_F(RunQueue, ScheduledRunsFoldMissedSlotsIntoOne) {
  struct Case {
    const char* label;
    std::int64_t due;
    std::int64_t now;
    std::int64_t scheduled_at;
    std::uint64_t missed;
    std::int64_t next;
  };
  // The distance from here to kTen does not fit into a signed 64-bit number, so a plain
  // subtraction of the two would overflow.
  constexpr std::int64_t kFarPast = std::numeric_limits<std::int64_t>::min() + 1;
  // The number of whole hours that fit into the largest signed 64-bit value, 2'562'047'788'015. It
  // is the most slots a single run can fold in for an hourly interval.
  constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max() / kHour;
  // Due at 10:00 and swept at 12:30, the slots 10:00, 11:00 and 12:00 have come up. One run stands
  // for the latest, 12:00, with the two before it counted as missed, and 13:00 is next. In the
  // last case the step is capped at kLongest hours, which ends close to the epoch, so the next
  // time is still far behind now.
  const Case cases[] = {
      {"two slots missed", kTen, kTen + 150 * kMinute, kTen + 2 * kHour, 2, kTen + 3 * kHour},
      {"on time", kTen, kTen, kTen, 0, kTen + kHour},
      {"just before the next slot", kTen, kTen + kHour - 1, kTen, 0, kTen + kHour},
      {"a due time beyond any difference", kFarPast, kTen, kFarPast + kLongest * kHour,
       static_cast<std::uint64_t>(kLongest), kFarPast + kLongest * kHour + kHour},
  };
  for (const Case& c : cases) {
    const Automation saved = create(command_config());
    exec("UPDATE automations SET next_run_at=" + std::to_string(c.due) + " WHERE id='" + saved.id + "'");
    const DueRuns due = value_of(queue_due(store_, c.now, kOwner));
    ASSERT_EQ(due.queued.size(), 1u) << c.label;
    const AutomationRun& run = due.queued[0];
    EXPECT_EQ(run.trigger, RunTrigger::Schedule) << c.label;
    EXPECT_EQ(run.scheduled_at, c.scheduled_at) << c.label;
    EXPECT_EQ(run.missed_count, c.missed) << c.label;
    EXPECT_EQ(run.automation.next_run_at, c.due) << c.label << ": the copy as it was loaded";
    EXPECT_EQ(run.automation.version, saved.version) << c.label;
    // Queueing moves the schedule but not the version, so someone who has the automation open can
    // still save with the version they loaded.
    EXPECT_EQ(integer("SELECT next_run_at FROM automations WHERE id='" + saved.id + "'"), c.next) << c.label;
    EXPECT_EQ(integer("SELECT version FROM automations WHERE id='" + saved.id + "'"), saved.version) << c.label;
    EXPECT_EQ(value_of(worker_run(store_, run.id)), run) << c.label;
    // Out of the way of the next case's limit of two active runs.
    check(cancel_automation_run(store_, project_, run.id, c.now));
  }
}

// An unknown automation gives the same owner message as a real one, so a caller that is not the
// owner learns nothing about what is stored.
TEST_F(RunQueue, TheOwnerIsCheckedBeforeAnythingElse) {
  const Automation saved = create(command_config());
  for (const std::string& owner : {std::string(), std::string("someone-else")}) {
    for (const std::string& id : {saved.id, std::string("no-such-automation")}) {
      auto result = queue_automation(store_, project_, id, saved.version, kTen, owner);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().full_message(), workflows::scheduler::kOwnerChanged);
    }
  }
  // After deactivation the former owner is refused as well, although its id is the one the store
  // held before.
  check(store_.deactivate_scheduler(kOwner));
  EXPECT_EQ(queue_automation(store_, project_, saved.id, saved.version, kTen, kOwner).error().full_message(),
            workflows::scheduler::kOwnerChanged);
  EXPECT_EQ(integer("SELECT count(*) FROM automation_runs"), 0);
}

TEST_F(RunQueue, ManualRunsNeedTheReviewedVersionButNotASchedule) {
  AutomationConfig paused = command_config();
  // The definition is disabled in this whole test, so the accepted run below shows that a manual
  // run ignores the enabled flag.
  paused.enabled = false;
  const Automation saved = create(paused);
  expect_refusal(queue_automation(store_, dir_.path() / "other", saved.id, saved.version, kTen, kOwner),
                 Kind::Missing);
  // Even an edit that changes nothing raises the version, which makes saved stale for the next
  // call.
  const Automation edited = edit(saved, paused, kTen);
  EXPECT_EQ(queue_automation(store_, project_, saved.id, saved.version, kTen, kOwner).error().full_message(),
            "Automation changed; review this run again");

  const AutomationRun run = run_now(edited, kTen + 5);
  EXPECT_EQ(run.status, RunStatus::Queued);
  EXPECT_EQ(run.trigger, RunTrigger::Manual);
  EXPECT_EQ(run.scheduled_at, kTen + 5);
  EXPECT_EQ(run.missed_count, 0u);
  // The automation executes a command, so there is no task revision to carry, and a manual run has
  // no event either.
  EXPECT_FALSE(run.revision);
  EXPECT_FALSE(run.trigger_event);
  EXPECT_TRUE(run.stdout_text.empty() && run.stderr_text.empty() && run.changes.empty());
  EXPECT_FALSE(run.read || run.cancel_requested || run.changes_truncated);
  EXPECT_EQ(run.automation, value_of(automation(store_, project_, saved.id)));
  EXPECT_EQ(text("SELECT owner FROM automation_runs WHERE id='" + run.id + "'"), kOwner);
  EXPECT_EQ(integer("SELECT created_at FROM automation_runs WHERE id='" + run.id + "'"), kTen + 5);

  // The version is current here, so the refusal comes from the run queued above, which has not
  // finished yet.
  expect_refusal(queue_automation(store_, project_, saved.id, edited.version, kTen, kOwner), Kind::Busy);
  // A manual run does not move the schedule.
  EXPECT_EQ(integer("SELECT next_run_at FROM automations WHERE id='" + saved.id + "'"), edited.next_run_at);
}

TEST_F(RunQueue, ScheduledRunsNeedAnEnabledDueIntervalAutomation) {
  const Automation due = create(command_config());
  AutomationConfig paused = command_config();
  paused.enabled = false;
  const Automation disabled = create(paused);
  const Automation watch = create(watch_config());
  const Automation later = create(command_config(kTen + kHour));
  // Three different reasons end in the same NotDue: one is disabled, one has a watch in place of
  // an interval, and one has its first run an hour ahead.
  for (const Automation* a : {&disabled, &watch, &later}) {
    expect_refusal(queue(store_, project_, a->id, QueueTrigger::schedule(), kTen, kOwner), Kind::NotDue);
  }
  EXPECT_TRUE(queue(store_, project_, due.id, QueueTrigger::schedule(), kTen, kOwner));
  // An hour later the next slot, 11:00, has been reached, so the automation is due again. The
  // refusal must therefore be Busy and not NotDue.
  expect_refusal(queue(store_, project_, due.id, QueueTrigger::schedule(), kTen + kHour, kOwner), Kind::Busy);
}

// Two limits count the same active runs over all projects. Scheduled runs stop once two are
// active, while manual ones go on up to 32.
TEST_F(RunQueue, ActiveRunLimitsAreStoreWide) {
  std::vector<Automation> saved;
  for (int i = 0; i < 34; ++i) saved.push_back(create(command_config()));
  // Two manual runs in another project fill the scheduler's two slots.
  const fs::path other = dir_.path() / "other";
  for (int i = 0; i < 2; ++i) {
    // The first run lies an hour ahead, so these two are not due themselves and take part in the
    // sweep just by filling the slots.
    const Automation a =
        value_of(save_automation(store_, other, std::nullopt, std::nullopt, command_config(kTen + kHour), kTen));
    EXPECT_TRUE(queue_automation(store_, other, a.id, a.version, kTen, kOwner));
  }
  const DueRuns due = value_of(queue_due(store_, kTen, kOwner));
  // All 34 automations are due at kTen, but a full store is no fault of theirs: the sweep
  // succeeds, queues nothing and pauses nothing.
  EXPECT_TRUE(due.queued.empty());
  EXPECT_TRUE(due.paused.empty());
  expect_refusal(queue(store_, project_, saved[0].id, QueueTrigger::schedule(), kTen, kOwner), Kind::Full);

  // The two runs from the other project and these 30 make 32, so the next manual one is refused as
  // Full. The version is 1 because none of these automations was edited.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(queue_automation(store_, project_, saved[i].id, 1, kTen, kOwner)) << i;
  expect_refusal(queue_automation(store_, project_, saved[30].id, 1, kTen, kOwner), Kind::Full);
  EXPECT_EQ(integer("SELECT count(*) FROM automation_runs WHERE status='queued'"), 32);
  EXPECT_EQ(value_of(pending(store_, kOwner)).size(), 32u);
  EXPECT_TRUE(value_of(pending(store_, "someone-else")).empty());
}

TEST_F(RunQueue, TheDueSweepQueuesTwoAtMostInDueOrder) {
  const Automation first = create(command_config());
  // The third is created before the second, so that the order of creation differs from the order
  // of due times and the sweep has to sort by the latter. At 10:03 all three are due.
  const Automation third = create(command_config(kTen + 2 * kMinute));
  const Automation second = create(command_config(kTen + kMinute));
  const DueRuns due = value_of(queue_due(store_, kTen + 3 * kMinute, kOwner));
  ASSERT_EQ(due.queued.size(), 2u);
  EXPECT_EQ(due.queued[0].automation.id, first.id);
  EXPECT_EQ(due.queued[1].automation.id, second.id);
  // The pending list gives the ids in the order the runs were queued.
  EXPECT_EQ(value_of(pending(store_, kOwner)),
            (std::vector<std::string>{due.queued[0].id, due.queued[1].id}));
  // The store is full for scheduled runs; the third waits without an error.
  EXPECT_TRUE(value_of(queue_due(store_, kTen + 3 * kMinute, kOwner)).queued.empty());
  (void)third;
}

// A due automation that cannot run as stored is paused and reported; the
// sweep goes on with the next one.
TEST_F(RunQueue, TheDueSweepPausesAutomationsThatCannotRunAsStored) {
  struct Case {
    const char* label;
    bool agent;
    std::string damage;  // SQL with $ID for the automation id
    const char* reason;
  };
  // The first two definitions can still be read but fail when the run is prepared, one by
  // validation and one by the missing revision. The last two cannot even be read, yet the sweep
  // must still know which automation to pause.
  const Case cases[] = {
      {"no longer valid", false,
       "UPDATE automations SET config=json_set(config,'$.execution.program','bin/true') WHERE id='$ID'",
       "Choose an absolute executable path"},
      {"task revision gone", true, "DELETE FROM task_revisions", "Query returned no rows"},
      {"unknown key", false, "UPDATE automations SET config=json_set(config,'$.extra',1) WHERE id='$ID'",
       "Conversion error from type Text at index: 3"},
      {"not JSON", false, "UPDATE automations SET config='{' WHERE id='$ID'",
       "Conversion error from type Text at index: 3"},
  };
  for (const Case& c : cases) {
    AutomationConfig config = command_config();
    if (c.agent) config.execution.value = Execution::Agent{saved_task().revision_id};
    const Automation bad = create(config);
    // Due one minute after the bad one, so the sweep meets the bad one first and must get past it
    // to queue this.
    const Automation good = create(command_config(kTen + kMinute));
    std::string damage = c.damage;
    // The statement for the missing revision has no $ID and is run as it stands.
    if (const auto at = damage.find("$ID"); at != std::string::npos) damage.replace(at, 3, bad.id);
    exec(damage);

    const DueRuns due = value_of(queue_due(store_, kTen + kHour - 1, kOwner));
    ASSERT_EQ(due.queued.size(), 1u) << c.label;
    EXPECT_EQ(due.queued[0].automation.id, good.id) << c.label;
    ASSERT_EQ(due.paused.size(), 1u) << c.label;
    EXPECT_EQ(due.paused[0].automation_id, bad.id) << c.label;
    const std::string reason = due.paused[0].reason.full_message();
    EXPECT_EQ(reason.find("Paused automation " + bad.id + " because it cannot run as stored: "), 0u) << reason;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.label << ": " << reason;
    // Paused with a new version, its schedule untouched and no run left.
    EXPECT_EQ(integer("SELECT enabled*100+version FROM automations WHERE id='" + bad.id + "'"), 2) << c.label;
    EXPECT_EQ(integer("SELECT next_run_at FROM automations WHERE id='" + bad.id + "'"), kTen) << c.label;
    EXPECT_EQ(integer("SELECT count(*) FROM automation_runs WHERE automation_id='" + bad.id + "'"), 0) << c.label;

    // A second sweep at the same time finds nothing: the bad automation is paused, and the good
    // one's next slot, 11:01, is still ahead of 10:59:59.999. A paused automation is thus reported
    // once.
    const DueRuns again = value_of(queue_due(store_, kTen + kHour - 1, kOwner));
    EXPECT_TRUE(again.queued.empty() && again.paused.empty()) << c.label;
    // Ends the good run, so that active runs from earlier cases do not use up the two slots for
    // scheduled ones.
    check(cancel_automation_run(store_, project_, due.queued[0].id, kTen));
  }
}

TEST_F(RunQueue, AgentRunsCarryTheirTaskRevision) {
  const workflows::TaskRevision task = saved_task();
  AutomationConfig config = command_config();
  config.execution.value = Execution::Agent{task.revision_id};
  const Automation saved = create(config);
  const AutomationRun run = run_now(saved);
  ASSERT_TRUE(run.revision);
  // The run holds the whole revision and not just its id, and a worker that loads the run gets the
  // same one.
  EXPECT_EQ(*run.revision, task);
  EXPECT_EQ(value_of(worker_run(store_, run.id)).revision, run.revision);
}

// The two threads ask for the same version at about the same time, so the check for an active run
// and the insert must act as one step across connections.
TEST_F(RunQueue, TwoConnectionsNeverQueueTheSameAutomationTwice) {
  const Automation saved = create(command_config());
  Result<AutomationRun> results[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes it. Each thread writes only its own
    // result, and both are joined before the results are read.
    threads[i] = std::thread([&, i] {
      auto store = workflows::WorkflowStore::open(dir_.path() / "tasks");
      if (!store) {
        // An opening error is kept as that thread's result, so the test thread can report it.
        results[i] = fail(std::move(store).error());
        return;
      }
      results[i] = queue_automation(*store, project_, saved.id, saved.version, kTen, kOwner);
    });
  }
  for (auto& thread : threads) thread.join();
  const int queued = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
  ASSERT_EQ(queued, 1) << (results[0] ? results[1] : results[0]).error().full_message();
  // The loser must see Busy and not a changed version, since queueing leaves the version as it
  // was.
  expect_refusal(results[0] ? results[1] : results[0], Kind::Busy);
  EXPECT_EQ(integer("SELECT count(*) FROM automation_runs"), 1);
}

}  // namespace
}  // namespace corvandel::automations::test
