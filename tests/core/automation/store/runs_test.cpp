// A run's life after queueing: start, cancel, record, recovery, and what the
// project sees of it.
#include <gtest/gtest.h>

#include "tests/core/automation/store/fixture.h"

namespace corvandel::automations::test {
namespace {

using RunLifecycle = StoreTest;

// Each case takes a fresh run to its starting state, tries to cancel it from another project, then
// cancels it from its own. A queued run has no worker to wait for, so it ends at once. A running
// one only gets the request flag and keeps its status. A finished one accepts the call and changes
// nothing.
TEST_F(RunLifecycle, CancellingDependsOnWhereTheRunStands) {
  struct Case {
    const char* label;
    RunStatus before;
    RunStatus after;
    bool cancel_requested;
    bool finished_now;
  };
  const Case cases[] = {
      {"queued", RunStatus::Queued, RunStatus::Cancelled, true, true},
      {"running", RunStatus::Running, RunStatus::Running, true, false},
      {"finished", RunStatus::Exited, RunStatus::Exited, false, false},
  };
  for (const Case& c : cases) {
    AutomationRun run = run_now(create(command_config()));
    // Both later states pass through a start, so the Exited case goes from queued to running at
    // kTen + 1 and to exited at kTen + 2, before the cancel at kTen + 3.
    if (c.before != RunStatus::Queued) run = value_of(start_automation_run(store_, run.id, kTen + 1));
    if (c.before == RunStatus::Exited) {
      run.status = RunStatus::Exited;
      run.finished_at = kTen + 2;
      check(record_automation_run(store_, run));
      // The read mark is set before the dump, so the final comparison covers a finished run that
      // the user has already seen.
      check(read_automation_run(store_, project_, run.id));
    }
    // The dump serves two checks: the refused cancel from the other project must leave it
    // unchanged, and so must the accepted cancel of a finished run.
    const std::string before = dump(db());
    EXPECT_FALSE(cancel_automation_run(store_, dir_.path() / "other", run.id, kTen + 3)) << c.label;
    EXPECT_EQ(dump(db()), before) << c.label;

    check(cancel_automation_run(store_, project_, run.id, kTen + 3));
    const AutomationRun stored = value_of(worker_run(store_, run.id));
    EXPECT_EQ(stored.status, c.after) << c.label;
    EXPECT_EQ(stored.cancel_requested, c.cancel_requested) << c.label;
    // The whole comparison is matched against the flag. The running case has no finish time and
    // the exited one keeps kTen + 2, so both differ from kTen + 3 and give false.
    EXPECT_EQ(stored.finished_at == std::optional<std::int64_t>(kTen + 3), c.finished_now) << c.label;
    EXPECT_EQ(text("SELECT status FROM automation_runs WHERE id='" + run.id + "'"), status_word(c.after)) << c.label;
    if (c.before == RunStatus::Exited) {
      EXPECT_EQ(dump(db()), before) << c.label;
    }
  }
}

// Starting is a one-way step out of the queue: a second start, and a start after a cancel, both
// fail with the same message.
TEST_F(RunLifecycle, OnlyAQueuedUncancelledRunStarts) {
  const Automation saved = create(command_config());
  const AutomationRun run = run_now(saved);
  const AutomationRun started = value_of(start_automation_run(store_, run.id, kTen + 9));
  EXPECT_EQ(started.status, RunStatus::Running);
  EXPECT_EQ(started.started_at, kTen + 9);
  // The run handed back must equal the stored one in every compared field, so a worker can go on
  // from the returned copy without reading it again.
  EXPECT_EQ(value_of(worker_run(store_, run.id)), started);
  EXPECT_EQ(start_automation_run(store_, run.id, kTen + 10).error().full_message(), kRunNoLongerQueued);

  // A cancelled queued run never starts.
  const AutomationRun other = run_now(create(command_config()));
  check(cancel_automation_run(store_, project_, other.id, kTen));
  EXPECT_EQ(start_automation_run(store_, other.id, kTen + 10).error().full_message(), kRunNoLongerQueued);
  // An id that names no run fails on both calls. The worker's lookup answers kRunUnavailable,
  // while the project's lookup in a later test answers kRunNotFound.
  EXPECT_FALSE(start_automation_run(store_, "6e0a4c1b-0000-4000-8000-000000000000", kTen));
  EXPECT_EQ(worker_run(store_, "6e0a4c1b-0000-4000-8000-000000000000").error().full_message(), kRunUnavailable);
}

// The worker keeps its own copy of the run while the user changes the stored one, so recording has
// to merge the two instead of writing the copy over the row.
TEST_F(RunLifecycle, RecordsMergeCancellationAndReadMarks) {
  AutomationRun run = value_of(start_automation_run(store_, run_now(create(command_config())).id, kTen));
  check(read_automation_run(store_, project_, run.id));

  // Progress keeps the user's read mark; a cancellation asked for meanwhile
  // survives the worker's stale copy.
  check(cancel_automation_run(store_, project_, run.id, kTen + 1));
  // This copy was taken before the read mark and the cancellation. Recording it must keep both in
  // the row, and also sets cancel_requested in the copy, which is how the worker learns of the
  // request.
  run.stdout_text = "half way";
  check(record_automation_run(store_, run));
  EXPECT_TRUE(run.cancel_requested);
  AutomationRun stored = value_of(worker_run(store_, run.id));
  EXPECT_TRUE(stored.read);
  EXPECT_TRUE(stored.cancel_requested);
  EXPECT_EQ(stored.stdout_text, "half way");

  // The final record is unread and still cancelled.
  run.status = RunStatus::Cancelled;
  // Both flags are sent with the opposite of what must be stored: the request already in the row
  // outlives the false, and a final record becomes unread whatever the copy says.
  run.cancel_requested = false;
  run.read = true;
  run.finished_at = kTen + 2;
  check(record_automation_run(store_, run));
  stored = value_of(worker_run(store_, run.id));
  EXPECT_EQ(stored.status, RunStatus::Cancelled);
  EXPECT_TRUE(stored.cancel_requested);
  EXPECT_FALSE(stored.read);

  // Nothing overwrites a final run.
  const std::string before = dump(db());
  run.status = RunStatus::Exited;
  // The call still succeeds although it writes nothing, so a late worker gets no error to handle.
  check(record_automation_run(store_, run));
  EXPECT_EQ(dump(db()), before);
}

// Recovery takes the owner whose runs are to be spared. Active runs of other owners become
// Interrupted and their automations are paused, while finished runs and the given owner's runs
// stay as they were.
TEST_F(RunLifecycle, RecoveryInterruptsOtherOwnersRunsAndPausesTheirAutomations) {
  const Automation old_queued = create(command_config());
  const Automation old_running = create(command_config());
  const AutomationRun queued = run_now(old_queued);
  AutomationRun running = value_of(start_automation_run(store_, run_now(old_running).id, kTen));
  // This run is already final when recovery begins, so it must stay Cancelled although it was
  // queued before the owner changed.
  const AutomationRun finished = run_now(create(command_config()));
  check(cancel_automation_run(store_, project_, finished.id, kTen));

  const std::string new_owner = "5b7c9d1e-2f3a-4b5c-8d6e-7f8091a2b3c4";
  // Ownership moves only after the runs above exist, which leaves them with the earlier owner. The
  // run below is queued under the new owner by name.
  own(new_owner);
  const Automation mine = create(command_config());
  const AutomationRun own_run =
      value_of(queue_automation(store_, project_, mine.id, mine.version, kTen, new_owner));

  // The result is empty even though two runs are interrupted here, so it must not be read as the
  // list of interrupted runs.
  EXPECT_TRUE(value_of(recover_automations(store_, kTen + 50, new_owner)).empty());
  for (const auto& [run_id, automation_id] :
       {std::pair{queued.id, old_queued.id}, std::pair{running.id, old_running.id}}) {
    const AutomationRun stored = value_of(worker_run(store_, run_id));
    EXPECT_EQ(stored.status, RunStatus::Interrupted);
    EXPECT_EQ(stored.finished_at, kTen + 50);
    EXPECT_EQ(stored.error, std::string(kInterruptedMessage));
    const Automation paused = value_of(automation(store_, project_, automation_id));
    EXPECT_FALSE(paused.config.enabled);
    EXPECT_EQ(paused.version, 2);
  }
  EXPECT_EQ(value_of(worker_run(store_, finished.id)).status, RunStatus::Cancelled);
  // The whole run is compared, not just its status, so recovery may not touch any compared field
  // of a spared run.
  EXPECT_EQ(value_of(worker_run(store_, own_run.id)), own_run);
  EXPECT_TRUE(value_of(automation(store_, project_, mine.id)).config.enabled);

  // The old worker's late result does not undo the interruption.
  running.status = RunStatus::Exited;
  running.exit_code = 0;
  check(record_automation_run(store_, running));
  EXPECT_EQ(value_of(worker_run(store_, running.id)).status, RunStatus::Interrupted);

  // Stopping recovers with no owner: every active run, the own ones too.
  EXPECT_TRUE(value_of(recover_automations(store_, kTen + 60, "")).empty());
  EXPECT_EQ(value_of(worker_run(store_, own_run.id)).status, RunStatus::Interrupted);
  EXPECT_EQ(integer("SELECT count(*) FROM automation_runs WHERE status IN ('queued','running')"), 0);
  // Two columns are checked as one number: paused at version 2 gives 0*100+2 = 2, while still
  // enabled at version 2 would give 102.
  EXPECT_EQ(integer("SELECT enabled*100+version FROM automations WHERE id='" + mine.id + "'"), 2);
}

// Listing returns summaries with the output and changes left blank. Reading one run by id returns
// those texts in full.
TEST_F(RunLifecycle, TheProjectListsSummariesAndReadsRunsInFull) {
  const Automation saved = create(command_config());
  AutomationRun first = value_of(start_automation_run(store_, run_now(saved, kTen).id, kTen));
  first.status = RunStatus::Exited;
  first.stdout_text = "out";
  first.stderr_text = "err";
  first.changes = " M file.txt";
  check(record_automation_run(store_, first));
  // Queued one step later than the first, this run must come first in the list, which puts the
  // newest at index 0.
  const AutomationRun second = run_now(saved, kTen + 1);

  const auto listed = value_of(automation_runs(store_, project_));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, second.id);
  EXPECT_EQ(listed[1].id, first.id);
  EXPECT_EQ(listed[1].stdout_text, "");
  EXPECT_EQ(listed[1].stderr_text, "");
  EXPECT_EQ(listed[1].changes, "");
  EXPECT_EQ(listed[1].status, RunStatus::Exited);
  EXPECT_EQ(value_of(automation_run(store_, project_, first.id)), first);
  // A project without runs gets an empty list and no error, whereas asking it for another
  // project's run by id is an error.
  EXPECT_TRUE(value_of(automation_runs(store_, dir_.path() / "other")).empty());
  EXPECT_EQ(automation_run(store_, dir_.path() / "other", first.id).error().full_message(), kRunNotFound);

  // Marking read reaches the summary too, whatever the status.
  check(read_automation_run(store_, project_, second.id));
  EXPECT_TRUE(value_of(automation_runs(store_, project_))[0].read);
  EXPECT_EQ(value_of(worker_run(store_, second.id)).status, RunStatus::Queued);
  EXPECT_EQ(read_automation_run(store_, dir_.path() / "other", second.id).error().full_message(), kRunNotFound);
}

// The run id becomes a folder name under the base, so it has to be a full id before any path is
// built from it.
TEST_F(RunLifecycle, WorktreesAreNamedByTheRunId) {
  const fs::path base = "/store";
  EXPECT_EQ(value_of(worktree_directory(base, "6e0a4c1b-1111-4000-8000-000000000000")),
            fs::path("/store/automation-worktrees/6e0a4c1b-1111-4000-8000-000000000000"));
  // The third id is one digit short in its last group, so a near miss is refused just like an
  // empty id or one that climbs out of the base.
  for (const char* id : {"", "../escape", "6e0a4c1b-1111-4000-8000-00000000000", "x/../../etc"}) {
    EXPECT_FALSE(worktree_directory(base, id)) << id;
  }
}

}  // namespace
}  // namespace corvandel::automations::test
