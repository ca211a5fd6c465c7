// The run queue: the one place where runs are made, and every later change
// of a run's status that the store makes itself.
#include <limits>

#include <nlohmann/json.hpp>

#include "core/automation/automations/records.h"
#include "core/automation/automations/store.h"
#include "core/automation/automations/store_internal.h"
#include "core/automation/github_store/github_store.h"
#include "core/base/util/json.h"
#include "core/base/util/uuid.h"
#include "core/work/workflows/rows.h"
#include "core/work/workflows/scheduler.h"
#include "core/work/workflows/workflows.h"

namespace corvandel::automations {
namespace {

namespace fs = std::filesystem;
namespace rows = workflows::rows;
using Kind = QueueUnavailable::Kind;

// The scheduler runs two workers; a manual run may wait behind more.
constexpr std::int64_t kScheduledActiveLimit = 2;
// Both limits are compared with the same count, the queued and running runs of every workspace
// together. With two runs active a scheduled or GitHub run is refused, while a manual one still
// passes until the count reaches 32.
constexpr std::int64_t kManualActiveLimit = 32;

// Times are added and multiplied in 128 bits and clamped here, because signed 64-bit overflow is
// undefined behaviour. A due time at the 64-bit maximum plus an interval of 60,000 ms stays at the
// maximum instead of wrapping to a date in the past.
std::int64_t saturate(__int128 value) {
  constexpr __int128 low = std::numeric_limits<std::int64_t>::min();
  constexpr __int128 high = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value < low ? low : value > high ? high : value);
}

RunTrigger run_trigger(QueueTrigger::Kind kind) {
  switch (kind) {
    case QueueTrigger::Kind::Manual: return RunTrigger::Manual;
    case QueueTrigger::Kind::Schedule: return RunTrigger::Schedule;
    case QueueTrigger::Kind::Github: return RunTrigger::Github;
  }
  return RunTrigger::Manual;
}

// Reads the first column of the first row. An empty parameter means that nothing is bound, so this
// helper cannot be used to look for an empty text.
Result<std::int64_t> single_integer(util::Database& db, const char* sql, std::string_view parameter = {}) {
  auto stmt = TRY(parameter.empty() ? db.prepare(sql) : rows::prepare(db, sql, parameter));
  if (TRY(stmt.step()) != util::StepResult::Row) return fail(std::string(store_internal::kNoRows));
  return rows::integer(stmt, 0);
}

// Builds the snapshot as JSON inside the query so that the ordinary task revision reader can
// decode it. json(r.config) nests the stored text as an object; without it the config would arrive
// as a quoted string. The join makes a revision of another workspace look like a missing one.
Result<workflows::TaskRevision> revision_snapshot(util::Database& db, const std::string& revision_id,
                                                  const std::string& workspace) {
  auto stmt = TRY(rows::prepare(db,
                                "SELECT json_object('taskId',r.task_id,'revisionId',r.id,'version',r.version,"
                                "'createdAt',r.created_at,'config',json(r.config)) FROM task_revisions r "
                                "JOIN tasks t ON t.id=r.task_id WHERE r.id=?1 AND t.workspace=?2",
                                revision_id, workspace));
  if (TRY(stmt.step()) != util::StepResult::Row) return fail(std::string(store_internal::kNoRows));
  const nlohmann::json snapshot = TRY(util::parse_strict(TRY(rows::text(stmt, 0))));
  return workflows::read_task_revision(snapshot);
}

// Folds every slot that elapsed since the stored due time into one run at
// the latest slot not after now.
void schedule_times(AutomationRun& run, std::int64_t now) {
  const std::int64_t due = run.automation.next_run_at;
  const std::int64_t interval = store_internal::interval_ms(run.automation.config);
  // A due time still ahead of now counts as zero lateness, so the run then keeps its due time and
  // has no missed slots.
  const std::int64_t late = std::max<std::int64_t>(saturate(__int128{now} - due), 0);
  // Whole intervals only, and the interval must not be zero here. With due 1,000,000, interval
  // 60,000 and now 1,150,000, the lateness is 150,000, two slots were missed, and the run is
  // scheduled at 1,120,000.
  const std::int64_t missed = late / interval;
  run.missed_count = static_cast<std::uint64_t>(missed);
  run.scheduled_at = saturate(__int128{due} + __int128{missed} * interval);
}

// The run carries a full copy of the automation, so a later edit of the definition does not change
// what an already queued run will do. The revision and the trigger event are still unset here;
// queue_checked fills them in before the run is stored.
AutomationRun queued_run(const Automation& automation, QueueTrigger trigger, std::int64_t now) {
  AutomationRun run;
  run.id = util::new_uuid_v4();
  run.automation = automation;
  run.trigger = run_trigger(trigger.kind);
  run.status = RunStatus::Queued;
  if (trigger.kind == QueueTrigger::Kind::Schedule) {
    schedule_times(run, now);
  } else {
    // Manual and GitHub runs belong to no slot of the interval, so they count as scheduled at the
    // moment of queueing.
    run.scheduled_at = now;
    run.missed_count = 0;
  }
  return run;
}

// Set when a refusal comes from the stored definition itself, which no
// later attempt will get past: the version it was refused at.
using UnusableAt = std::optional<std::int64_t>;

// Does every check and every write in one transaction, so any early return leaves the database as
// it was. The checks go from ownership and the stored definition to the trigger's own conditions
// and then to capacity; nothing is written until all have passed. `unusable` is set only where the
// definition or what it refers to is at fault, and that is what lets queue_candidates pause the
// automation.
Result<AutomationRun> queue_checked(workflows::WorkflowStore& store, const std::string& workspace,
                                    std::string_view automation_id, QueueTrigger trigger, std::int64_t now,
                                    std::string_view owner, UnusableAt& unusable) {
  util::Database& db = store.connection();
  auto transaction = TRY(util::Transaction::begin(db));
  TRY(workflows::scheduler::require_owner(db, owner));

  auto row = TRY(rows::prepare(db, store_internal::kLiveAutomation, workspace, automation_id));
  if (TRY(row.step()) != util::StepResult::Row) return fail(queue_unavailable(Kind::Missing));
  // Taken from its column before the row is decoded, since the version is needed to pause the
  // automation exactly when decoding fails.
  const std::int64_t stored_version = TRY(rows::integer(row, 2));
  auto loaded = automation_row(row);
  if (!loaded) {
    unusable = stored_version;
    return fail(std::move(loaded).error());
  }
  const Automation automation = std::move(*loaded);
  if (auto valid = automation.config.validate(); !valid) {
    unusable = stored_version;
    return fail(std::move(valid).error());
  }

  const bool manual = trigger.kind == QueueTrigger::Kind::Manual;
  const github_trigger::GithubWatch* watch = automation.config.trigger.watch();
  // A manual run is tied to the version the user looked at, so an edit or a pause in between, both
  // of which raise the version, refuses it. A disabled automation can still be run by hand,
  // because the next check applies to the other triggers alone.
  if (manual && trigger.reviewed_version != automation.version) {
    return fail("Automation changed; review this run again");
  }
  if (!manual && !automation.config.enabled) return fail(queue_unavailable(Kind::NotDue));
  // Repeats what due_candidates already selected on, because that selection ran before this
  // transaction and the row may have changed since. An automation with a watch is started by
  // events and not by its interval.
  if (trigger.kind == QueueTrigger::Kind::Schedule && (automation.next_run_at > now || watch != nullptr)) {
    return fail(queue_unavailable(Kind::NotDue));
  }
  const std::int64_t active =
      TRY(single_integer(db, "SELECT count(*) FROM automation_runs WHERE status IN ('queued','running')"));
  // Capacity is tested before the automation's own active run, so a full queue is reported as full
  // even when this automation is also busy.
  if (active >= (manual ? kManualActiveLimit : kScheduledActiveLimit)) return fail(queue_unavailable(Kind::Full));
  // An automation has at most one queued or running run, whichever trigger asks for the next one.
  if (TRY(single_integer(db,
                         "SELECT EXISTS(SELECT 1 FROM automation_runs WHERE automation_id=?1 AND "
                         "status IN ('queued','running'))",
                         automation.id)) != 0) {
    return fail(queue_unavailable(Kind::Busy));
  }

  std::optional<github_store::WaitingEvent> event;
  if (trigger.kind == QueueTrigger::Kind::Github) {
    if (watch == nullptr) return fail("This automation has no GitHub watch");
    auto waiting = github_store::next_event(db, automation.id);
    if (!waiting) {
      // Only a record that cannot be read is blamed on the automation. Other errors, such as a
      // failing database, leave `unusable` empty and so do not pause it.
      if (waiting.error().find<UnreadableRecord>() != nullptr) unusable = stored_version;
      return fail(std::move(waiting).error());
    }
    event = std::move(*waiting);
    if (!event) return fail(queue_unavailable(Kind::NotDue));
  }

  AutomationRun run = queued_run(automation, trigger, now);
  // Only agent executions have a revision. It is copied into the run, so the worker needs no
  // second lookup; a revision that is gone or belongs to another workspace makes the definition
  // unusable as stored.
  if (const Execution::Agent* agent = automation.config.execution.agent()) {
    auto snapshot = revision_snapshot(db, agent->revision_id, workspace);
    if (!snapshot) {
      unusable = stored_version;
      return fail(std::move(snapshot).error());
    }
    run.revision = std::move(*snapshot);
  }
  if (event) run.trigger_event = event->event;

  if (trigger.kind == QueueTrigger::Kind::Schedule) {
    // Steps from the slot just taken and not from now, which keeps later runs on the original
    // grid. A run scheduled at 1,120,000 but queued at 1,150,000 with an interval of 60,000 is
    // next due at 1,180,000. Manual and GitHub runs leave the schedule untouched.
    const std::int64_t next = saturate(__int128{run.scheduled_at} + store_internal::interval_ms(automation.config));
    TRY(rows::execute(db, "UPDATE automations SET next_run_at=?2 WHERE id=?1", automation.id, next));
  }
  // Status, workspace and owner are columns of their own because the queries filter on them, while
  // the record holds the whole run as JSON. Later changes have to keep the status column and the
  // record in step.
  TRY(rows::execute(db,
                    "INSERT INTO automation_runs(id,automation_id,workspace,status,created_at,owner,record) "
                    "VALUES(?1,?2,?3,'queued',?4,?5,?6)",
                    run.id, automation.id, workspace, now, owner, to_compact_json(run)));
  if (event) {
    TRY(rows::execute(db, "UPDATE automation_github_events SET run_id=?2 WHERE id=?1 AND run_id IS NULL", event->id,
                      run.id));
    // The update matches only an event that no run has taken. If it changed no row, returning here
    // also rolls back the run inserted above, so an event cannot start two runs.
    if (db.changes() != 1) return fail("GitHub event was already reserved");
  }
  TRY(transaction.commit());
  return run;
}

// Enabled interval automations. A definition that is not JSON at all is
// one too (read as an interval trigger), so that queueing can refuse it
// like any other unreadable one instead of failing the whole selection.
constexpr std::string_view kIntervalAutomations =
    " FROM automations a WHERE enabled=1 AND deleted=0 AND "
    "COALESCE(CASE WHEN json_valid(config) THEN json_extract(config,'$.trigger.kind') END,'interval')='interval'";

// The longest overdue automations come first, with rowid settling ties. Those with an active run
// are left out in the query, since they would otherwise use up the two places and hold back others
// that could run. The ids are collected and the statement is finished before any run is queued.
Result<std::vector<Candidate>> due_candidates(util::Database& db, std::int64_t now) {
  auto stmt = TRY(rows::prepare(db,
                                "SELECT id,workspace" + std::string(kIntervalAutomations) +
                                    " AND next_run_at<=?1 AND NOT EXISTS(SELECT 1 FROM automation_runs r WHERE "
                                    "r.automation_id=a.id AND r.status IN ('queued','running')) ORDER BY "
                                    "next_run_at,rowid LIMIT 2",
                                now));
  std::vector<Candidate> found;
  while (TRY(stmt.step()) == util::StepResult::Row) {
    std::string id = TRY(rows::text(stmt, 0));
    std::string workspace = TRY(rows::text(stmt, 1));
    found.push_back({std::move(id), std::move(workspace)});
  }
  return found;
}

}  // namespace

namespace store_internal {

// A finished run is left alone and counts as success. A queued run has no worker yet, so it ends
// here at once; a running one only gets the flag and stays running until its final state is
// recorded. The caller provides the transaction.
Result<void> request_cancel(util::Database& db, AutomationRun& run, std::int64_t now) {
  if (!is_active(run.status)) return {};
  run.cancel_requested = true;
  if (run.status == RunStatus::Queued) {
    run.status = RunStatus::Cancelled;
    run.finished_at = now;
    // A run that has just ended is shown as unread again.
    run.read = false;
  }
  return write_run(db, run);
}

// Ends the run and pauses its automation. The two writes belong together, so callers hold a
// transaction around them. The finish time is not set here and must already be in the run. Raising
// the version makes a manual run reviewed before the pause fail.
Result<void> interrupt_run(util::Database& db, AutomationRun& run) {
  run.status = RunStatus::Interrupted;
  run.error = std::string(kInterruptedMessage);
  TRY(write_run(db, run));
  return rows::execute(db, "UPDATE automations SET enabled=0,version=version+1 WHERE id=?1", run.automation.id);
}

// The minutes are widened before multiplying: in 32 bits the product would wrap from 71,583
// minutes on.
std::int64_t interval_ms(const AutomationConfig& config) {
  return std::int64_t{config.interval_minutes} * 60'000;
}

// The first run time is the origin of the grid and is returned as it is until it has passed. After
// that the result is the first slot strictly after now: with base 1,000,000, interval 60,000 and
// now 1,120,000, three slots give 1,180,000, although now is itself a slot. A watched automation
// has no grid and may run from now on.
std::int64_t next_run_at(const AutomationConfig& config, std::int64_t now) {
  const std::int64_t base = config.first_run_at;
  if (config.trigger.watch() != nullptr) return std::max(now, base);
  if (now <= base) return base;
  // At least one millisecond, so that an interval of zero cannot divide by zero.
  const std::int64_t interval = std::max<std::int64_t>(interval_ms(config), 1);
  const __int128 slots = (__int128{now} - base) / interval + 1;
  return saturate(__int128{base} + slots * interval);
}

}  // namespace store_internal

std::string_view queue_unavailable_text(QueueUnavailable::Kind kind) {
  switch (kind) {
    case Kind::Missing: return "Automation not found";
    case Kind::NotDue: return "Schedule is no longer due";
    case Kind::Full: return "Automation queue is full; wait for a run to finish";
    case Kind::Busy: return "This automation already has a queued or running job";
  }
  return "Automation not found";
}

// The kind travels as the error's cause, so callers can tell a refusal from a real failure by type
// instead of by comparing the text.
Error queue_unavailable(QueueUnavailable::Kind kind) {
  return Error::with_cause(QueueUnavailable{kind}, std::string(queue_unavailable_text(kind)));
}

// Queues one automation that was asked for by name. Whether the definition is unusable is dropped
// here: the caller gets the error, and the automation is not paused.
Result<AutomationRun> queue(workflows::WorkflowStore& store, const fs::path& workspace, std::string_view automation_id,
                            QueueTrigger trigger, std::int64_t now, std::string_view owner) {
  UnusableAt ignored;
  return queue_checked(store, rows::workspace_text(workspace), automation_id, trigger, now, owner, ignored);
}

Result<AutomationRun> queue_automation(workflows::WorkflowStore& store, const fs::path& workspace,
                                       std::string_view automation_id, std::int64_t reviewed_version,
                                       std::int64_t now, std::string_view owner) {
  return queue(store, workspace, automation_id, QueueTrigger::manual(reviewed_version), now, owner);
}

Result<DueRuns> queue_due(workflows::WorkflowStore& store, std::int64_t now, std::string_view owner) {
  return queue_candidates(store, TRY(due_candidates(store.connection(), now)), QueueTrigger::schedule(), now, owner);
}

// An aggregate without GROUP BY returns one row even when nothing matches, so the step result
// needs no test; the value is then NULL and the result empty. Unlike due_candidates this also
// counts automations with an active run, so the time may already be past.
Result<std::optional<std::int64_t>> next_interval_due(workflows::WorkflowStore& store) {
  auto stmt = TRY(store.connection().prepare("SELECT min(next_run_at)" + std::string(kIntervalAutomations)));
  TRY(stmt.step());
  return rows::optional_integer(stmt, 0);
}

// Each candidate has its own transaction, so one refusal does not undo the runs queued before it.
// A candidate ends up queued, skipped, paused, or as an error that ends the call; runs queued
// before such an error remain in the database.
Result<DueRuns> queue_candidates(workflows::WorkflowStore& store, const std::vector<Candidate>& candidates,
                                 QueueTrigger trigger, std::int64_t now, std::string_view owner) {
  DueRuns due;
  for (const Candidate& candidate : candidates) {
    UnusableAt unusable;
    auto run = queue_checked(store, candidate.workspace, candidate.id, trigger, now, owner, unusable);
    if (run) {
      due.queued.push_back(std::move(*run));
      continue;
    }
    // Not due, full, busy or missing is normal between selection and queueing, so the candidate is
    // skipped without a report.
    if (run.error().find<QueueUnavailable>() != nullptr) continue;
    // Neither a refusal nor a bad definition, for example lost ownership or a database error. The
    // next candidate would probably meet it too, so the loop stops.
    if (!unusable) return fail(std::move(run).error());
    auto paused = TRY(pause_unusable(store, candidate.id, *unusable, std::move(run).error()));
    if (paused) due.paused.push_back(std::move(*paused));
  }
  return due;
}

// A definition that cannot run as stored would be due again at every tick;
// pausing it (as an interrupted run does) stops that until the user edits
// it. Nothing changes when it was edited meanwhile.
Result<std::optional<SkippedAutomation>> pause_unusable(workflows::WorkflowStore& store,
                                                        std::string_view automation_id, std::int64_t version,
                                                        Error reason) {
  util::Database& db = store.connection();
  TRY(rows::execute(db,
                    "UPDATE automations SET enabled=0,version=version+1 WHERE id=?1 AND version=?2 AND enabled=1 AND "
                    "deleted=0",
                    automation_id, version));
  // No row changed means the automation was edited, disabled or deleted since it was refused. The
  // refusal then says nothing about the present definition, and nothing is reported.
  if (db.changes() != 1) return std::optional<SkippedAutomation>();
  const std::string id(automation_id);
  return std::optional<SkippedAutomation>(
      SkippedAutomation{id, std::move(reason).context("Paused automation " + id + " because it cannot run as stored")});
}

// Lists this owner's queued runs, oldest first. The ids are only a hint of what to start: a run
// may be cancelled meanwhile, which start_automation_run checks again.
Result<std::vector<std::string>> pending(workflows::WorkflowStore& store, std::string_view owner) {
  auto stmt = TRY(rows::prepare(
      store.connection(),
      "SELECT id FROM automation_runs WHERE owner=?1 AND status='queued' ORDER BY created_at,rowid LIMIT 32", owner));
  std::vector<std::string> ids;
  while (TRY(stmt.step()) == util::StepResult::Row) ids.push_back(TRY(rows::text(stmt, 0)));
  return ids;
}

Result<AutomationRun> worker_run(workflows::WorkflowStore& store, std::string_view run_id) {
  return store_internal::load_run(store.connection(), store_internal::kRunById, kRunUnavailable, run_id);
}

// The status is read and changed in one transaction, so of two attempts to start the same run the
// second finds it running and is refused. A cancel that came first is seen in the same way.
Result<AutomationRun> start_automation_run(workflows::WorkflowStore& store, std::string_view run_id,
                                           std::int64_t now) {
  util::Database& db = store.connection();
  auto transaction = TRY(util::Transaction::begin(db));
  AutomationRun run =
      TRY(store_internal::load_run(db, store_internal::kRunById, store_internal::kNoRows, run_id));
  if (run.status != RunStatus::Queued || run.cancel_requested) return fail(std::string(kRunNoLongerQueued));
  run.status = RunStatus::Running;
  run.started_at = now;
  TRY(rows::execute(db, "UPDATE automation_runs SET status='running',record=?2 WHERE id=?1", run.id,
                    to_compact_json(run)));
  TRY(transaction.commit());
  return run;
}

// The run is looked up together with its workspace, so the id of a run in another workspace gives
// the not-found error.
Result<void> cancel_automation_run(workflows::WorkflowStore& store, const fs::path& workspace,
                                   std::string_view run_id, std::int64_t now) {
  util::Database& db = store.connection();
  auto transaction = TRY(util::Transaction::begin(db));
  AutomationRun run = TRY(store_internal::load_run(db, store_internal::kProjectRun, kRunNotFound,
                                                   rows::workspace_text(workspace), run_id));
  TRY(store_internal::request_cancel(db, run, now));
  return transaction.commit();
}

// Stores a worker's view of its run. The worker's copy can be older than the row, so what others
// may have changed meanwhile, the cancel request and the read mark, is merged from the stored run
// first. `run` is updated in place, and the caller sees the merged values and possibly the status
// Interrupted.
Result<void> record_automation_run(workflows::WorkflowStore& store, AutomationRun& run) {
  util::Database& db = store.connection();
  auto transaction = TRY(util::Transaction::begin(db));
  const AutomationRun stored =
      TRY(store_internal::load_run(db, store_internal::kRunById, store_internal::kNoRows, run.id));
  // Someone else finished it first; the transaction rolls back unused.
  if (!is_active(stored.status)) return {};
  // A request made on either side stays: if the worker has false and the row has true, the result
  // is true. Without this, saving progress would erase the user's cancel.
  run.cancel_requested = run.cancel_requested || stored.cancel_requested;
  // While the run is going on, the stored read mark is kept; a final status makes the run unread.
  run.read = is_active(run.status) ? stored.read : false;
  // Cancelled though nobody asked: its scheduler stopped it, by a stop
  // request or a signal, or died and closed the lease.
  if (run.status == RunStatus::Cancelled && !run.cancel_requested) {
    TRY(store_internal::interrupt_run(db, run));
  } else {
    TRY(store_internal::write_run(db, run));
  }
  return transaction.commit();
}

// Closes what other owners left behind. Their queued and running runs are both interrupted, not
// queued again, and the automations are paused. It all happens in one transaction, so a failure
// leaves the runs to be found by the next attempt.
Result<std::vector<UnreadableRun>> recover_automations(workflows::WorkflowStore& store, std::int64_t now,
                                                       std::string_view owner) {
  util::Database& db = store.connection();
  auto transaction = TRY(util::Transaction::begin(db));
  std::vector<AutomationRun> left;
  std::vector<UnreadableRun> unreadable;
  {
    // Rows are gathered first and changed after this block has ended the statement, so the updates
    // do not alter the set that is still being read.
    auto stmt = TRY(rows::prepare(
        db, "SELECT record,id,automation_id FROM automation_runs WHERE owner<>?1 AND status IN ('queued','running')",
        owner));
    while (TRY(stmt.step()) == util::StepResult::Row) {
      auto run = store_internal::run_row(stmt);
      if (run) {
        left.push_back(std::move(*run));
      } else if (run.error().find<UnreadableRecord>() != nullptr) {
        // The ids come from their columns, since the record that also holds them cannot be read.
        std::string run_id = TRY(rows::text(stmt, 1));
        std::string automation_id = TRY(rows::text(stmt, 2));
        unreadable.push_back(UnreadableRun{std::move(run_id), std::move(automation_id), std::move(run).error()});
      } else {
        return fail(std::move(run).error());
      }
    }
  }
  for (AutomationRun& run : left) {
    run.finished_at = now;
    TRY(store_internal::interrupt_run(db, run));
  }
  for (const UnreadableRun& run : unreadable) {
    // The record stays as it was written, for the build that can read it;
    // the status column alone takes the run out of every queue and listing.
    TRY(rows::execute(db, "UPDATE automation_runs SET status=?2 WHERE id=?1", run.run_id, kUnreadableStatus));
    // The same pause as in interrupt_run, done directly because there is no decoded run to pass to
    // it.
    TRY(rows::execute(db, "UPDATE automations SET enabled=0,version=version+1 WHERE id=?1", run.automation_id));
  }
  TRY(transaction.commit());
  return unreadable;
}

}  // namespace corvandel::automations
