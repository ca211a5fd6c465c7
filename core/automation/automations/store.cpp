// Automation definitions and the project's view of their runs.
#include "core/automation/automations/store.h"

#include "core/automation/automations/records.h"
#include "core/automation/automations/store_internal.h"
#include "core/automation/github_store/github_store.h"
#include "core/base/util/uuid.h"
#include "core/work/workflows/rows.h"
#include "core/work/workflows/workflows.h"

namespace corvandel::automations {
namespace {

namespace fs = std::filesystem;
namespace rows = workflows::rows;

// The limit counts undeleted rows of one workspace and is checked only when an automation is
// created, so edits still work in a full project. The refusal in save_automation spells the number
// out, so both change together.
constexpr std::int64_t kAutomationsPerProject = 100;

// Agents accepted for a GitHub watch. An agent not listed here is refused by check_task, whose
// message also names the accepted providers and must stay in step with this list.
bool is_sandboxed_agent(model::AgentName agent) {
  return agent == model::AgentName::Claude || agent == model::AgentName::Codex || agent == model::AgentName::Agy;
}

// A GitHub watch acts on text anyone can write into an issue, so only a
// task whose agent enforces a sandbox or an approval gate may follow one.
Result<void> check_task(workflows::WorkflowStore& store, const fs::path& workspace, const AutomationConfig& config) {
  // A command has no task revision, so there is no agent to judge.
  const Execution::Agent* agent = config.execution.agent();
  if (agent == nullptr) return {};
  // Fetched even when there is no watch, so a save naming a revision the store cannot return fails
  // here.
  const workflows::TaskRevision revision = TRY(store.revision(workspace, agent->revision_id));
  if (config.trigger.watch() != nullptr && !is_sandboxed_agent(revision.config.agent)) {
    return fail(
        "GitHub triggers need a provider with an enforced sandbox or approval gate. " +
        std::string(model::id(revision.config.agent)) +
        " has none, so it cannot act on issue or pull request text. Choose a task that uses Codex, Claude or "
        "Antigravity, or trigger on a schedule instead");
  }
  return {};
}

// Two absent watches count as unchanged. Presence is compared first, so both pointers are known to
// be set before they are dereferenced.
bool watch_changed(const AutomationConfig& stored, const AutomationConfig& config) {
  const github_trigger::GithubWatch* before = stored.trigger.watch();
  const github_trigger::GithubWatch* after = config.trigger.watch();
  if ((before == nullptr) != (after == nullptr)) return true;
  return before != nullptr && !(*before == *after);
}

// The outcome of a save for timing: next_run_at goes into the automation row, and reset is handed
// on to sync_watch.
struct Schedule {
  bool reset = false;
  std::int64_t next_run_at = 0;
};

// An edit keeps the stored schedule unless the trigger, the anchor or the
// interval changed, or a paused automation is resumed: resuming starts from
// the next slot, so the slots it missed while paused never fire.
Schedule edited_schedule(const Automation& stored, const AutomationConfig& config, std::int64_t now) {
  // Tested first because only this branch asks for a reset: an edit that changes both the anchor
  // and the interval must land here, not in the interval case below.
  if (watch_changed(stored.config, config) || stored.config.first_run_at != config.first_run_at) {
    return {true, store_internal::next_run_at(config, now)};
  }
  if (stored.config.interval_minutes != config.interval_minutes) return {false, store_internal::next_run_at(config, now)};
  if (!stored.config.enabled && config.enabled) return {false, store_internal::next_run_at(config, now)};
  // Other edits, including pausing, keep the stored time even if it has passed. Renaming at 9000
  // an automation due at 5000 leaves it due at 5000, so the pending slot is not lost.
  return {false, stored.next_run_at};
}

// The query must select kAutomationColumns in order, since automation_row reads by position.
// Finding no row is reported as kAutomationNotFound, not as a database error.
Result<Automation> stored_automation(util::Database& db, const std::string& workspace, std::string_view id) {
  auto stmt = TRY(rows::prepare(db, store_internal::kLiveAutomation, workspace, id));
  if (TRY(stmt.step()) != util::StepResult::Row) return fail(std::string(kAutomationNotFound));
  return automation_row(stmt);
}

Result<std::int64_t> live_count(util::Database& db, const std::string& workspace) {
  auto stmt = TRY(rows::prepare(db, "SELECT count(*) FROM automations WHERE workspace=?1 AND deleted=0", workspace));
  // An aggregate without GROUP BY yields exactly one row, even for an empty project, so only a
  // step error needs handling.
  TRY(stmt.step());
  return rows::integer(stmt, 0);
}

// Inserts or updates by id. On conflict the workspace and deleted columns keep their stored
// values. The statement does not compare versions, so an editing caller must do so earlier in the
// same transaction.
Result<void> write_automation(util::Database& db, const Automation& automation) {
  return rows::execute(db,
                       "INSERT INTO automations(id,workspace,version,config,enabled,next_run_at) "
                       "VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(id) DO UPDATE SET version=excluded.version,"
                       "config=excluded.config,enabled=excluded.enabled,next_run_at=excluded.next_run_at",
                       automation.id, automation.workspace, automation.version, to_compact_json(automation.config),
                       std::int64_t{automation.config.enabled ? 1 : 0}, automation.next_run_at);
}

}  // namespace

namespace store_internal {

Result<AutomationRun> run_row(const util::Statement& row) {
  return decode(TRY(rows::text(row, 0)), parse_automation_run);
}

// Binds one or two parameters, so the SQL must expect as many as are given and select the record
// as its first column. No row becomes an error with the text in missing.
Result<AutomationRun> load_run(util::Database& db, const char* sql, std::string_view missing, std::string_view first,
                               std::optional<std::string_view> second) {
  auto prepared = second ? rows::prepare(db, sql, first, *second) : rows::prepare(db, sql, first);
  util::Statement stmt = TRY(std::move(prepared));
  if (TRY(stmt.step()) != util::StepResult::Row) return fail(std::string(missing));
  return run_row(stmt);
}

// The status lives both in its column, which queries filter on, and inside the JSON record, which
// readers decode. One UPDATE writes both so they cannot drift apart.
Result<void> write_run(util::Database& db, const AutomationRun& run) {
  return rows::execute(db, "UPDATE automation_runs SET status=?2,record=?3 WHERE id=?1", run.id,
                       status_word(run.status), to_compact_json(run));
}

}  // namespace store_internal

Result<Automation> automation_row(const util::Statement& row) {
  Automation automation;
  automation.id = TRY(rows::text(row, 0));
  automation.workspace = TRY(rows::text(row, 1));
  automation.version = TRY(rows::integer(row, 2));
  auto config = parse_automation_config(TRY(rows::text(row, 3)));
  // Column 3 is the definition. UnreadableRecord lets a caller tell bad stored data from a
  // database failure.
  if (!config) return fail(rows::conversion_failure(3, "Text", std::move(config).error()).with(UnreadableRecord{}));
  automation.config = std::move(*config);
  // Must follow the assignment of the whole config, which would overwrite it. Deleting clears only
  // the enabled column, so the JSON may still say true and the column has to win.
  automation.config.enabled = TRY(rows::integer(row, 4)) != 0;
  automation.next_run_at = TRY(rows::integer(row, 5));
  automation.deleted = TRY(rows::integer(row, 6)) != 0;
  return automation;
}

// Names column 0 in the error, which suits queries whose JSON is the first column; automation_row
// builds its own error for column 3.
Error decode_failure(Error cause) {
  return rows::conversion_failure(0, "Text", std::move(cause)).with(UnreadableRecord{});
}

Result<Automation> automation(workflows::WorkflowStore& store, const fs::path& workspace, std::string_view id) {
  return stored_automation(store.connection(), rows::workspace_text(workspace), id);
}

Result<std::vector<Automation>> automations(workflows::WorkflowStore& store, const fs::path& workspace) {
  auto stmt = TRY(rows::prepare(store.connection(), store_internal::kAutomationList, rows::workspace_text(workspace)));
  std::vector<Automation> found;
  while (TRY(stmt.step()) == util::StepResult::Row) found.push_back(TRY(automation_row(stmt)));
  return found;
}

// Checks the definition, then compares versions and writes in one transaction. If two windows both
// hold version 4, the first save stores 5 and the second, still expecting 4, is refused.
Result<Automation> save_automation(workflows::WorkflowStore& store, const fs::path& workspace,
                                   std::optional<std::string> id, std::optional<std::int64_t> expected_version,
                                   AutomationConfig config, std::int64_t now) {
  TRY(config.validate());
  // Both present means an edit and both absent means a new automation; one without the other is
  // refused.
  if (id.has_value() != expected_version.has_value()) return fail("An edit requires the current automation version");
  TRY(check_task(store, workspace, config));

  util::Database& db = store.connection();
  const std::string workspace_text = rows::workspace_text(workspace);
  // Opened before the stored row or the count is read, so no other writer can change either
  // between the check and the write.
  auto transaction = TRY(util::Transaction::begin(db));
  Automation saved;
  Schedule schedule;
  if (id) {
    const Automation stored = TRY(stored_automation(db, workspace_text, *id));
    if (stored.version != *expected_version) return fail("Automation changed in another window. Reload before saving");
    saved.id = *id;
    saved.version = *expected_version + 1;
    schedule = edited_schedule(stored, config, now);
  } else {
    // With 99 live automations this creates the hundredth; with 100 it refuses.
    if (TRY(live_count(db, workspace_text)) >= kAutomationsPerProject) {
      return fail("This project has reached 100 automations");
    }
    saved.id = util::new_uuid_v4();
    saved.version = 1;
    schedule = {true, store_internal::next_run_at(config, now)};
  }
  saved.workspace = workspace_text;
  // Moved only after the schedule has been worked out, since that still reads config.
  saved.config = std::move(config);
  saved.next_run_at = schedule.next_run_at;
  TRY(write_automation(db, saved));
  // Runs in the same transaction, so the definition and its GitHub watch state are committed
  // together or not at all.
  TRY(github_store::sync_watch(db, saved, schedule.reset, now));
  TRY(transaction.commit());
  return saved;
}

// Marks the row deleted instead of removing it, and commits that together with the cancellation of
// its active runs.
Result<void> delete_automation(workflows::WorkflowStore& store, const fs::path& workspace, std::string_view id,
                               std::int64_t expected_version, std::int64_t now) {
  util::Database& db = store.connection();
  auto transaction = TRY(util::Transaction::begin(db));
  TRY(rows::execute(db,
                    "UPDATE automations SET deleted=1,enabled=0,version=version+1 WHERE workspace=?1 AND id=?2 AND "
                    "version=?3 AND deleted=0",
                    rows::workspace_text(workspace), id, expected_version));
  // Zero changed rows covers a wrong version, another project's id and an already deleted
  // automation alike. Read it right after the UPDATE, because a later write would replace the
  // count.
  if (db.changes() == 0) return fail("Automation changed or was removed; refresh before deleting");
  // A deleted automation runs no more: its run in progress is cancelled
  // as the user's cancel would, and stays listed until its worker ends it.
  auto active = TRY(rows::prepare(
      db, "SELECT record FROM automation_runs WHERE automation_id=?1 AND status IN ('queued','running')", id));
  // All rows are collected before the first cancel, so the SELECT is not still being stepped while
  // the runs it returns are being changed.
  std::vector<AutomationRun> runs;
  while (TRY(active.step()) == util::StepResult::Row) runs.push_back(TRY(store_internal::run_row(active)));
  for (AutomationRun& run : runs) TRY(store_internal::request_cancel(db, run, now));
  return transaction.commit();
}

Result<AutomationRun> automation_run(workflows::WorkflowStore& store, const fs::path& workspace,
                                     std::string_view run_id) {
  return store_internal::load_run(store.connection(), store_internal::kProjectRun, kRunNotFound,
                                  rows::workspace_text(workspace), run_id);
}

Result<std::vector<AutomationRun>> automation_runs(workflows::WorkflowStore& store, const fs::path& workspace) {
  // Reads records from the summary table, while filtering and order come from the run table; rowid
  // settles equal creation times. Runs set aside as unreadable are excluded because one record
  // that fails to decode would fail the whole list.
  auto stmt = TRY(rows::prepare(store.connection(),
                                "SELECT s.record FROM automation_runs r JOIN automation_run_summaries s ON s.id=r.id "
                                "WHERE r.workspace=?1 AND r.status<>?2 ORDER BY r.created_at DESC,r.rowid DESC LIMIT 100",
                                rows::workspace_text(workspace), kUnreadableStatus));
  std::vector<AutomationRun> runs;
  while (TRY(stmt.step()) == util::StepResult::Row) {
    AutomationRun run = TRY(store_internal::run_row(stmt));
    // The summary row may predate a change of what it leaves out.
    run.stdout_text.clear();
    run.stderr_text.clear();
    run.changes.clear();
    runs.push_back(std::move(run));
  }
  return runs;
}

// Marks a run as read by the user; the records.h function of the same name parses JSON instead.
// The whole record is rewritten, so load and update share a transaction, or a worker's write in
// between would be overwritten with older data.
Result<void> read_automation_run(workflows::WorkflowStore& store, const fs::path& workspace,
                                 std::string_view run_id) {
  util::Database& db = store.connection();
  auto transaction = TRY(util::Transaction::begin(db));
  AutomationRun run = TRY(store_internal::load_run(db, store_internal::kProjectRun, kRunNotFound,
                                                   rows::workspace_text(workspace), run_id));
  run.read = true;
  TRY(rows::execute(db, "UPDATE automation_runs SET record=?2 WHERE id=?1", run.id, to_compact_json(run)));
  return transaction.commit();
}

Result<fs::path> worktree_directory(const fs::path& base, std::string_view run_id) {
  // The parsed value is discarded; parsing only ensures that text such as "../x" is refused before
  // it becomes a path component. Nothing is created on disk.
  TRY(util::Uuid::parse(run_id));
  return base / kWorktreesFolder / fs::path(std::string(run_id));
}

}  // namespace corvandel::automations
