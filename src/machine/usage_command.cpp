/*
 * Registers the command that reads the current machine-hours usage and answers it as ordered JSON,
 * or passes on the error of the read.
 */
#include "src/machine/usage_command.h"

#include "core/workspace/machine/usage.h"
#include "src/shell/command_args.h"

namespace corvandel::desktop_machine {

void register_machine_usage(shell::CommandTable& table) {
  shell::add_sync(table, "machine_usage", shell::params(), []() -> Result<nlohmann::ordered_json> {
    nlohmann::ordered_json out;
    machine::usage::to_json(out, TRY(machine::usage::current()));
    return out;
  });
}

}  // namespace corvandel::desktop_machine
