// set_workspace_root, for the application's command table: moves the
// calling window to another project folder.
//
//   file_operations::register_set_workspace_root<DesktopState>(
//       table, workspace_root_allowed,
//       [](DesktopState& desktop, const shell::WindowPtr& window, const fs::path& root) {
//         … DesktopState::manager, then TerminalManager::set_cwd …
//       });
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "src/file_operations/file_operations.h"
#include "src/shell/command_args.h"

namespace corvandel::file_operations {

// Gives the calling window's project the new folder, or answers the
// failure text ("Unknown or closed project window", "This project window
// has closed").
template <class Desktop>
using MoveWindow =
    std::function<tl::expected<void, std::string>(Desktop&, const shell::WindowPtr&, const std::filesystem::path&)>;

// The folder is checked first; nothing changes when it is refused.
template <class Desktop>
tl::expected<void, std::string> set_workspace_root(const shell::WindowPtr& window, Desktop& desktop,
                                                   const std::string& path, const RootAllowed& allowed,
                                                   const MoveWindow<Desktop>& move_window) {
  auto root = validated_workspace_root(desktop.workflow_dir, path, allowed);
  if (!root) return tl::unexpected(std::move(root).error());
  return move_window(desktop, window, *root);
}

// set_workspace_root {path}: synchronous, null or the refusal text. Needs
// of the registered `Desktop` state its `workflow_dir` (path).
template <class Desktop>
void register_set_workspace_root(shell::CommandTable& table, RootAllowed allowed, MoveWindow<Desktop> move_window) {
  shell::add_sync(table, "set_workspace_root",
                  shell::params(shell::calling_window(), shell::state<Desktop>(), shell::arg<std::string>("path")),
                  [allowed = std::move(allowed), move_window = std::move(move_window)](
                      const shell::WindowPtr& window, Desktop& desktop,
                      const std::string& path) -> shell::Outcome<void> {
                    return set_workspace_root(window, desktop, path, allowed, move_window);
                  });
}

}  // namespace corvandel::file_operations
