// Turning waiting GitHub events into runs: one run at a time per watch,
// oldest event first, reserved by the queue together with its run.
#include "core/automation/github_store/github_store.h"
#include "core/work/workflows/rows.h"
#include "core/work/workflows/workflows.h"

namespace corvandel::automations::github_store {
namespace {

namespace rows = workflows::rows;

// A poll record that is not JSON at all has no generation here, so it
// cannot fail the selection of every other watch; the due check pauses it.
Result<std::vector<Candidate>> waiting_watches(util::Database& db) {
  auto stmt = TRY(db.prepare(
      "SELECT a.id,a.workspace FROM automations a JOIN automation_github_polls p ON p.automation_id=a.id WHERE "
      "a.enabled=1 AND a.deleted=0 AND EXISTS(SELECT 1 FROM automation_github_events e WHERE e.automation_id=a.id "
      "AND e.generation=(CASE WHEN json_valid(p.record) THEN json_extract(p.record,'$.generation') END) AND "
      "e.run_id IS NULL) AND NOT EXISTS(SELECT 1 FROM automation_runs r WHERE r.automation_id=a.id AND "
      "r.status IN ('queued','running')) ORDER BY a.next_run_at,a.rowid LIMIT 2"));
  std::vector<Candidate> found;
  while (TRY(stmt.step()) == util::StepResult::Row) {
    std::string id = TRY(rows::text(stmt, 0));
    std::string workspace = TRY(rows::text(stmt, 1));
    found.push_back({std::move(id), std::move(workspace)});
  }
  return found;
}

}  // namespace

Result<DueRuns> queue_github_pending(workflows::WorkflowStore& store, std::int64_t now, std::string_view owner) {
  return queue_candidates(store, TRY(waiting_watches(store.connection())), QueueTrigger::github(), now, owner);
}

}  // namespace corvandel::automations::github_store
