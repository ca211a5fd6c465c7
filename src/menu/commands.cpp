#include "src/menu/menu.h"
#include "src/shell/command_args.h"

namespace corvandel::menu {

void register_menu_commands(shell::CommandTable& table) {
  shell::add_sync(table, "quit_app", shell::params(shell::app()), [](shell::App& app) { app.exit(0); });
  shell::add_sync(table, "set_close_guard",
                  shell::params(shell::calling_window(), shell::state<WindowGuards>(), shell::arg<bool>("enabled")),
                  [](const shell::WindowPtr& window, WindowGuards& guards, bool enabled) {
                    guards.set(window->label(), enabled);
                  });
  // Only queues the destruction on the main thread, which closes the window
  // without a close request and without looking at its guard.
  shell::add_async(table, "close_window_confirmed", shell::params(shell::calling_window()),
                   [](const shell::WindowPtr& window) -> shell::Outcome<void> {
                     auto destroyed = window->destroy();
                     if (!destroyed) return shell::Failure(destroyed.error().message());
                     return {};
                   });
}

}  // namespace corvandel::menu
