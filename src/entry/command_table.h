// The application's commands: every front-end command whose subsystem has
// landed, by its exact name.
#pragma once

#include "src/shell/commands.h"

namespace corvandel::entry {

shell::CommandTable command_table();

}  // namespace corvandel::entry
