// The preview's front-end commands, for the application's command table.
//
// `preview_set_root` needs the calling window's project folder, which the
// desktop state knows; the table names that state's type and how to ask it:
//
//   preview::register_preview_commands<DesktopState>(
//       table, [](DesktopState& desktop, const shell::WindowPtr& window) -> preview::ProjectFolder {
//         … DesktopState::manager, then TerminalManager::cwd …
//       });
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "src/preview/preview.h"
#include "src/shell/command_args.h"

namespace corvandel::preview {

// The calling window's project folder, or the failure text to answer.
using ProjectFolder = tl::expected<std::filesystem::path, std::string>;

// preview_token: the token text.
// preview_set_root {root}: null, or the refusal text.
template <class Desktop, class ProjectOf>
void register_preview_commands(shell::CommandTable& table, ProjectOf project_of) {
  shell::add_sync(table, "preview_token", shell::params(shell::state<PreviewState>()),
                  [](PreviewState& state) { return state.token(); });
  shell::add_sync(table, "preview_set_root",
                  shell::params(shell::calling_window(), shell::state<Desktop>(), shell::state<PreviewState>(),
                                shell::path_arg("root")),
                  [project_of = std::move(project_of)](const shell::WindowPtr& window, Desktop& desktop,
                                                       PreviewState& state,
                                                       const std::string& root) -> shell::Outcome<void> {
                    ProjectFolder project = project_of(desktop, window);
                    if (!project) return shell::Failure(std::move(project).error());
                    return set_root_for_window(state, *project, root);
                  });
}

}  // namespace corvandel::preview
