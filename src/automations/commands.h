// The automation commands of a project window. All but the two scheduler
// commands act on the calling window's project only:
//   automation_snapshot                         → Snapshot
//   review_automation (request)                 → Review
//   save_automation (request, reviewToken)      → Automation
//   pause_automation (id, version)              → Automation
//   delete_automation (id, version)             → null
//   review_automation_run (id, version)         → Review
//   run_automation (id, version, reviewToken)   → AutomationRun
//   read_automation_run (id)                    → null
//   cancel_automation_run (id)                  → null
//   automation_run_detail (id)                  → AutomationRun
//   automation_github_target (remote)           → "owner/name"
//   automation_scheduler_start                  → SchedulerStatus
//   automation_scheduler_stop (owner)           → SchedulerStatus
// Nothing is saved and no manual run is queued without the token of a
// review of exactly that definition, or that automation version, in this
// process.
#pragma once

#include "src/shell/commands.h"

namespace corvandel::desktop_automations {

void register_automation_commands(shell::CommandTable& table);

}  // namespace corvandel::desktop_automations
