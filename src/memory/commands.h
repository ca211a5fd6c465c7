// The window's memory commands: the status report, and the memory bridge
// settings of the home config.toml.
//   memory_status (check?, cwd?)                      → StatusReport
//   memory_bridge_get                                 → BridgeSettings
//   memory_bridge_set (backend, nativeCapture, noteModel) → null
// Their file and process work runs on the blocking pool; a failure answers
// with its outermost message, and work that ends without an answer with
// the command's own sentence.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/util/error.h"
#include "src/shell/commands.h"

namespace corvandel::memory::bridge {
struct BridgeAssignment;
}

namespace corvandel::desktop_memory {

// The memory bridge settings as the window edits them.
struct BridgeSettings {
  std::string backend;
  std::string native_capture;
  std::string note_model;
};

// Merges the settings into the `[memory]` table of `config_file` (a missing
// file counts as empty) and replaces the file with a private one; a file
// that does not validate is left untouched. A link is read through and then
// replaced by the regular file.
[[nodiscard]] Result<void> save_bridge_settings(const std::filesystem::path& config_file,
                                                const memory::bridge::BridgeAssignment& settings);

void register_memory_commands(shell::CommandTable& table);

}  // namespace corvandel::desktop_memory
