// A task run in a terminal tab of its window: the launch, the run's record
// kept in step with the tab, and the watch that ties the run to the agent's
// own native session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include <tl/expected.hpp>

#include "core/work/workflows/workflows.h"
#include "src/daemon/launch.h"
#include "src/shell/app.h"
#include "src/shell/window.h"
#include "src/state/desktop_state.h"

namespace corvandel::desktop_workflows {

// Reserves the run's tab, prepares the agent (a fresh session on the task
// prompt, or with `resume` the run's confirmed native session), starts the
// tab and marks the run "running", or "launchFailed" with the failure's
// text. A started run gets its native-session watch. The store is the
// run's from now on: its exit is recorded through it.
tl::expected<desktop_daemon::StartedTerminal, std::string> launch_task_run(
    shell::App& app, const shell::Window& window, const std::shared_ptr<state::DesktopState>& desktop,
    workflows::WorkflowStore store, workflows::TaskRun run, std::uint16_t cols, std::uint16_t rows, bool resume);

// One attempt to record the run's native session: true when nothing is
// left to do for the run now (recorded, unknowable, or its tab closed
// unconfirmed), false when the agent has not yet saved an identifiable
// session. Blocking.
tl::expected<bool, std::string> capture_binding(const std::weak_ptr<state::DesktopState>& desktop,
                                                const std::filesystem::path& project, const std::string& run_id);

// Up to 120 capture attempts, 1 s apart after the first five and 5 s apart
// after later ones, until one is done, fails or a stop is requested.
void watch_binding(const std::stop_token& stop, const std::weak_ptr<state::DesktopState>& desktop,
                   const std::filesystem::path& project, const std::string& run_id);

}  // namespace corvandel::desktop_workflows
