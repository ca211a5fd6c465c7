#include "src/automations/commands_internal.h"

namespace corvandel::desktop_automations {

void register_scheduler_commands(shell::CommandTable&) {}

}  // namespace corvandel::desktop_automations
