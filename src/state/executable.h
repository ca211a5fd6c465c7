// The path of the running executable: every role starts from it again (the
// terminal daemon, the attach bridges, the background scheduler).
#pragma once

#include <filesystem>

#include "core/base/util/error.h"

namespace corvandel::state {

// What /proc/self/exe names, or the executable named by start_roles_from;
// the I/O error when /proc/self/exe cannot be read.
[[nodiscard]] Result<std::filesystem::path> current_executable();

// Starts the roles from `executable` instead of this one. For a host that
// carries far more than a role needs (the command harness links the whole
// window): the roles then start as lean as the window's own launcher
// starts them. Called once, before any role starts.
void start_roles_from(std::filesystem::path executable);

}  // namespace corvandel::state
