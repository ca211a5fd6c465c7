// The spend-cap commands of the front end, all synchronous:
//   cost_cap_get    ()               → {"sessionCapUsd","dayCapUsd","pauses"}
//   cost_cap_set    (session?, day?) → the same view of the stored caps
//   cost_cap_resume (cwd, session)   → null, once the paused process runs again
// Errors answer the error's outermost message.
#pragma once

#include "src/shell/commands.h"

namespace corvandel::usage {

void register_cost_cap_commands(shell::CommandTable& table);

}  // namespace corvandel::usage
