// The access check's table: which commands the front end may call, from
// which window and which pages. Only the main window's own pages (the
// embedded front end) may call anything.
#pragma once

#include <array>
#include <string_view>

#include "src/shell/commands.h"
#include "src/shell/permissions.h"

namespace corvandel::entry {

// Every application command that has a permission, in the order of the
// permission set "app-commands".
extern const std::array<std::string_view, 126> kAppCommandPermissions;

// The window shell's operations the main window may use.
extern const std::array<std::string_view, 11> kShellPermissions;

// Grants, to the window "main" from the application's own origin, every
// command of `commands` that has a permission, and the shell's operations.
shell::PermissionTable permission_table(const shell::CommandTable& commands);

}  // namespace corvandel::entry
