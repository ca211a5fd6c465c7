#include "core/work/automations/schema.h"

namespace corvandel::automations {
namespace {

// The summary rows drop the bulky output fields; the triggers keep them in
// step with every run write and the back-fill (kFillSummaries) repairs
// stores written without them.
constexpr const char* kAutomationTables =
    "CREATE TABLE IF NOT EXISTS automations (id TEXT PRIMARY KEY, workspace TEXT NOT NULL, "
    "version INTEGER NOT NULL, config TEXT NOT NULL, enabled INTEGER NOT NULL, "
    "next_run_at INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS automation_runs (id TEXT PRIMARY KEY, "
    "automation_id TEXT NOT NULL REFERENCES automations(id), workspace TEXT NOT NULL, "
    "status TEXT NOT NULL, created_at INTEGER NOT NULL, owner TEXT NOT NULL, record TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS automations_due ON automations(enabled,next_run_at);"
    "CREATE INDEX IF NOT EXISTS automation_runs_workspace ON automation_runs(workspace,created_at);"
    "CREATE TABLE IF NOT EXISTS automation_run_summaries (id TEXT PRIMARY KEY REFERENCES "
    "automation_runs(id) ON DELETE CASCADE, record TEXT NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS automation_summary_insert AFTER INSERT ON automation_runs BEGIN "
    "INSERT OR REPLACE INTO automation_run_summaries(id,record) "
    "VALUES(NEW.id,json_set(NEW.record,'$.stdout','','$.stderr','','$.changes','')); END;"
    "CREATE TRIGGER IF NOT EXISTS automation_summary_update AFTER UPDATE OF record ON automation_runs BEGIN "
    "INSERT OR REPLACE INTO automation_run_summaries(id,record) "
    "VALUES(NEW.id,json_set(NEW.record,'$.stdout','','$.stderr','','$.changes','')); END;"
    "CREATE UNIQUE INDEX IF NOT EXISTS automation_single_active ON automation_runs(automation_id) "
    "WHERE status IN ('queued','running');";

constexpr const char* kSummaryTriggers =
    "SELECT count(*)=2 FROM sqlite_master WHERE type='trigger' "
    "AND name IN ('automation_summary_insert','automation_summary_update')";
constexpr const char* kMissingSummaries =
    "SELECT EXISTS(SELECT 1 FROM automation_runs r "
    "WHERE NOT EXISTS(SELECT 1 FROM automation_run_summaries s WHERE s.id=r.id))";
constexpr const char* kFillSummaries =
    "INSERT INTO automation_run_summaries(id,record) "
    "SELECT id,json_set(record,'$.stdout','','$.stderr','','$.changes','') FROM automation_runs r "
    "WHERE NOT EXISTS(SELECT 1 FROM automation_run_summaries s WHERE s.id=r.id)";

constexpr const char* kGithubTables =
    "CREATE TABLE IF NOT EXISTS automation_github_polls (automation_id TEXT PRIMARY KEY "
    "REFERENCES automations(id), record TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS automation_github_events (id TEXT PRIMARY KEY, "
    "automation_id TEXT NOT NULL REFERENCES automations(id), generation TEXT NOT NULL, "
    "event_key TEXT NOT NULL, record TEXT NOT NULL, created_at INTEGER NOT NULL, "
    "run_id TEXT REFERENCES automation_runs(id), UNIQUE(automation_id,generation,event_key));"
    "CREATE INDEX IF NOT EXISTS automation_github_pending "
    "ON automation_github_events(automation_id,generation,run_id,created_at);"
    "CREATE TABLE IF NOT EXISTS automation_github_runtime (id INTEGER PRIMARY KEY CHECK(id=1), "
    "not_before INTEGER NOT NULL);";

constexpr const char* kMissingRuntime = "SELECT NOT EXISTS(SELECT 1 FROM automation_github_runtime WHERE id=1)";
constexpr const char* kAddRuntime = "INSERT OR IGNORE INTO automation_github_runtime(id,not_before) VALUES(1,0)";

// Every command opens the store, several processes at once: a write only
// when there is something to write keeps them from queueing for the write
// lock on every open.
Result<void> write_when(util::Database& db, const char* needed, const char* write) {
  bool wanted = true;
  {
    // Finished before the write: a read still under way would hold its
    // read lock into the write.
    auto check = TRY(db.prepare(needed));
    if (TRY(check.step()) == util::StepResult::Row) wanted = check.column_int64(0) != 0;
  }
  return wanted ? db.exec(write) : Result<void>();
}

}  // namespace

Result<void> initialize(util::Database& db) {
  // Once the triggers are in the file every write of a run keeps its
  // summary, whichever program writes: only a store that had none yet is
  // looked through for runs without one, a look at every run otherwise
  // made on every open.
  bool kept = false;
  {
    auto triggers = TRY(db.prepare(kSummaryTriggers));
    if (TRY(triggers.step()) == util::StepResult::Row) kept = triggers.column_int64(0) != 0;
  }
  TRY(db.exec(kAutomationTables));
  if (!kept) TRY(write_when(db, kMissingSummaries, kFillSummaries));
  TRY(db.exec(kGithubTables));
  return write_when(db, kMissingRuntime, kAddRuntime);
}

}  // namespace corvandel::automations
