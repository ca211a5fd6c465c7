/*
 * Configures the shell builder and creates the context that the window application is built from.
 * The command table is asked for in both: as the builder's invoke handler and as the input of the
 * permission table, so an application command is granted only if it is also handled. The setup
 * values are made here, captured by the setup hook and handed back to the caller.
 */
#include "src/entry/desktop.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "src/applog/applog.h"
#include "src/assets/app_config.h"
#include "src/assets/assets.h"
#include "src/entry/command_table.h"
#include "src/entry/first_project.h"
#include "src/entry/permission_table.h"
#include "src/menu/menu.h"
#include "src/preview/preview.h"
#include "src/updater/updater.h"

namespace corvandel::entry {
namespace {

namespace fs = std::filesystem;

void log_line(std::string_view line) { applog::write(line); }

// Verified updates are kept in the application's data folder.
updater::Options update_options() {
  return updater::Options{.current_version = std::string(assets::kVersion),
                          .download_folder = util::app_data_dir(assets::kIdentifier) / "updates"};
}

}  // namespace

SetupValues configure_builder(shell::AppBuilder& builder, const fs::path& first_project, bool explicit_project) {
  builder.log_sink(log_line);
  builder.register_uri_scheme(std::string(assets::kAppScheme),
                              assets::scheme_handler(assets::content_security_policy(), log_line),
                              shell::SchemeOptions{.secure = true, .cors_enabled = true});
  // Registering the preview scheme yields the preview state. Setup later manages this same object
  // and points it at the first project, so the scheme must be registered before the hook is given
  // its values.
  SetupValues values{first_project, preview::register_scheme(builder, first_project), explicit_project};
  builder.manage(std::make_shared<menu::WindowGuards>())
      .on_window_event(menu::on_window_event)
      .on_page_load(menu::install)
      .menu(menu::build_menu)
      .on_menu_event(menu::on_menu_event)
      .plugin(shell::Plugin::Dialogs)
      .plugin(shell::Plugin::Process)
      .updater(updater::make_updater(assets::updater_settings(), update_options()));
  // The hook keeps its own copy of the values, since it runs once the event loop is ready, after
  // this function has returned. The copies still share one preview state through its shared
  // pointer.
  builder.setup([values](shell::App& app) { return setup(app, values); })
      .on_window_event(on_window_event)
      .invoke_handler(command_table());
  return values;
}

shell::Context build_context() {
  shell::Context context;
  context.info = assets::app_info();
  context.windows.push_back(assets::main_window());
  context.permissions = permission_table(command_table());
  return context;
}

}  // namespace corvandel::entry
