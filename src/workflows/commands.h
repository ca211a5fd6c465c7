// The saved-task commands of a project window, always over the window's own
// project:
//   list_tasks                                               → [TaskRevision]
//   save_task (taskId?, expectedRevision?, config)           → TaskRevision
//   task_history (taskId)                                    → [TaskRevision]
//   task_revision (revisionId)                               → TaskRevision
//   list_task_runs                                           → [TaskRun]
//   run_task (revisionId, request, sessionId, cols, rows)    → StartedTerminal
//   resume_task_run (runId, sessionId, cols, rows)           → StartedTerminal
#pragma once

#include "src/shell/commands.h"
#include "src/workflows/skills.h"

namespace corvandel::desktop_workflows {

// `scan` is the skills catalogue that saves and runs check attached skills
// against.
void register_task_commands(shell::CommandTable& table, ScanSkills scan);

}  // namespace corvandel::desktop_workflows
