// Internal: the shell's own command groups that need no window system.
#pragma once

#include "src/shell/app.h"

namespace corvandel::shell {

// Adds "app|version", "event|listen", "event|unlisten" and, with their
// plugin or updater, "process|restart" and the "updater|…" commands.
void add_core_shell_commands(App& app, CommandTable& table);

}  // namespace corvandel::shell
