// What ties the desktop application to its lifetime: the setup hook, which
// builds the registered state and opens the main window once the event loop
// is ready; the window-event listener, which cleans up after a destroyed
// project window; and the run-event handler, which stops the services when
// the application exits.
#pragma once

#include <filesystem>
#include <memory>

#include "core/base/util/error.h"
#include "src/preview/preview.h"
#include "src/shell/app.h"

namespace corvandel::entry {

// What the setup hook is given when the builder is configured.
struct SetupValues {
  std::filesystem::path first_project;
  std::shared_ptr<preview::PreviewState> preview;
  bool explicit_project = false;
};

// Opens the app log in the application's log folder, writes the start line
// ("corvandel <version> started, log at <path>", or "… started without a
// log file: <error>") and installs the panic hook. Never fails.
void open_log(shell::App& app);

// Main thread, once. Fails when the application data folder is unknown,
// the label "main" cannot be registered or the main window cannot be built.
[[nodiscard]] Result<void> setup(shell::App& app, const SetupValues& values);

void on_window_event(shell::App& app, shell::WindowEvent& event);
void on_run_event(shell::App& app, const shell::RunEvent& event);

}  // namespace corvandel::entry
