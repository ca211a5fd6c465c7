// The desktop's Trash for the workspace file operations: the user's Trash
// the desktop uses for every program (XDG data folder), through GIO.
#pragma once

#include <filesystem>

#include "core/base/util/error.h"

namespace corvandel::workspace {

// Moves the entry to the Trash, where the file manager can restore it.
// Fails with GIO's message, never deleting, where no Trash serves the
// entry's file system.
[[nodiscard]] Result<void> move_to_trash(const std::filesystem::path& absolute);

}  // namespace corvandel::workspace
