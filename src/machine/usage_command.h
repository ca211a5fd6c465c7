// machine_usage (): the machine-hours snapshot, synchronous; fails with
// "Machine hours storage is not open" when start-up could not open the
// store.
#pragma once

#include "src/shell/commands.h"

namespace corvandel::desktop_machine {

void register_machine_usage(shell::CommandTable& table);

}  // namespace corvandel::desktop_machine
