// The quality gate's front-end commands, all asynchronous, each a thin
// shell over one core function run on the blocking pool:
//   gate_begin           (threadId, projectRoot, workdir)        → null
//   gate_finish          (threadId, agentOk, cancelled, logTail) → FinishResult
//   gate_command         (workdir)                              → {"command"}
//   gate_set_command     (workdir, command)                     → null
//   gate_pending         (workdir)                              → PendingDiscard or null
//   gate_confirm_discard (workdir, pendingId, confirmed)        → GateRow or null
//   gate_rows            (workdir)                              → [GateRow], oldest first
// Errors answer the error's outermost message. The paths are the front
// end's own; the workdir may be the project folder or one of its worktrees.
#pragma once

#include "src/shell/commands.h"

namespace corvandel::desktop_gate {

void register_gate_commands(shell::CommandTable& table);

}  // namespace corvandel::desktop_gate
