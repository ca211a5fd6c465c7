// The project's registry of local development services, for the front end.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "src/shell/commands.h"

namespace corvandel::services {

// The folder a command was given, else the process's current folder, else
// "/".
std::filesystem::path folder_or_current(const std::optional<std::string>& cwd);

// services_list {cwd?}: the registry's entries as [{"name","port"}, …], or
// the read failure's outermost message.
void register_services_list(shell::CommandTable& table);

}  // namespace corvandel::services
