// Internal: the SQL of the run listing, shared with the test of its query
// plan.
#pragma once

#include <string_view>

namespace corvandel::workflows {

// The project's newest 100 runs (?1: the workspace text), each with its
// native session when it has one. CROSS JOIN keeps the runs outermost, read
// newest first through the index runs_created, so that the reading stops at
// the project's hundredth run; SQLite would rather start from the project's
// tasks and sort every run they have.
inline constexpr std::string_view kRunListing =
    "SELECT r.task_id,r.id,r.version,r.created_at,r.config,run.id,run.session_id,run.request,run.status,"
    "run.created_at,run.finished_at,run.exit_code,run.error,n.native_session,n.resume_of,n.diagnostic "
    "FROM task_runs run CROSS JOIN task_revisions r ON r.id=run.revision_id CROSS JOIN tasks t ON t.id=r.task_id "
    "LEFT JOIN task_native_sessions n ON n.run_id=run.id WHERE t.workspace=?1 "
    "ORDER BY run.created_at DESC,run.rowid DESC LIMIT 100";

}  // namespace corvandel::workflows
