// The desktop application assembled: the process entry of the window
// application, and the builder configuration that the window and the
// headless command harness share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/entry/setup.h"
#include "src/shell/app.h"

namespace corvandel::entry {

// Allows a test driver (WebKitWebDriver) to take control of the main
// window's web view; never given in normal use.
inline constexpr std::string_view kAutomationFlag = "--automation";

// The builder in its fixed order: the embedded front end's scheme, the
// preview scheme, close guards, menus, plugins, setup hook, window events
// and the command table. Answers what the setup hook was given.
SetupValues configure_builder(shell::AppBuilder& builder, const std::filesystem::path& first_project,
                              bool explicit_project);

// The built-in application context: identity, the main window and the
// permission table of the commands that exist.
shell::Context build_context();

// The window application, once the executable has taken the login-shell
// PATH and no worker role claimed the process. Returns the exit status;
// stops the process with a panic when the application cannot be built or
// its setup fails.
int run_window_application(const std::vector<std::string>& args);

}  // namespace corvandel::entry
