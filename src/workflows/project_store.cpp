/*
 * Answers with the project folder of a window's terminal manager, or with the reason there is
 * none.
 */
#include "src/workflows/project_store.h"

namespace corvandel::desktop_workflows {

shell::Outcome<std::filesystem::path> window_project(const shell::Window& window, const state::DesktopState& desktop) {
  auto manager = desktop.manager(window);
  if (!manager) return shell::Failure(std::move(manager).error());
  return (*manager)->cwd();
}

shell::Outcome<std::filesystem::path> chosen_project(const shell::Window& window, const state::DesktopState& desktop) {
  auto project = window_project(window, desktop);
  // An empty path has no parent. "/" counts as having one, so it needs the second test; "/work"
  // passes both.
  if (project && (!project->has_parent_path() || *project == project->root_path())) {
    return shell::Failure("Choose a project first");
  }
  return project;
}

}  // namespace corvandel::desktop_workflows
