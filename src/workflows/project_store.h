// A window's command over its own project in the workflow store: the
// project folder of the calling window, and one store connection opened on
// the blocking pool for the length of one body.
#pragma once

#include <filesystem>
#include <type_traits>
#include <utility>

#include "core/work/workflows/workflows.h"
#include "src/shell/command_args.h"
#include "src/state/desktop_state.h"
#include "src/terminals/commands.h"

namespace corvandel::desktop_workflows {

// A store or core failure answers with its outermost message.
template <class T>
shell::Outcome<T> outermost(Result<T> result) {
  if (!result) return shell::Failure(result.error().message());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The window's project folder as its terminal manager holds it, unchanged.
shell::Outcome<std::filesystem::path> window_project(const shell::Window& window, const state::DesktopState& desktop);

// The project, refused ("Choose a project first") when it is empty or the
// filesystem root.
shell::Outcome<std::filesystem::path> chosen_project(const shell::Window& window, const state::DesktopState& desktop);

// Runs `operation(store, project)` on the blocking pool with a store opened
// in the desktop's workflow store folder; a store that does not open
// answers with its outermost message.
template <class Operation>
auto with_store(shell::App& app, const shell::Window& window, const state::DesktopState& desktop,
                Operation operation)
    -> std::invoke_result_t<Operation&, workflows::WorkflowStore&, const std::filesystem::path&> {
  using Answer = std::invoke_result_t<Operation&, workflows::WorkflowStore&, const std::filesystem::path&>;
  auto project = chosen_project(window, desktop);
  if (!project) return shell::Failure(std::move(project).error());
  return terminals::on_blocking_pool(
      app, [folder = desktop.workflow_dir, &operation, project = std::move(*project)]() -> Answer {
        auto store = workflows::WorkflowStore::open(folder);
        if (!store) return shell::Failure(store.error().message());
        return operation(*store, project);
      });
}

}  // namespace corvandel::desktop_workflows
