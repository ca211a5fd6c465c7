// The application as commands and hooks see it (the application handle),
// and the builder that assembles it. Window-system free: a GTK backend
// (gtk_app.h) and a headless one (headless.h) build the same App from the
// same AppBuilder.
//
//   shell::AppBuilder builder;
//   builder.register_uri_scheme("corvandel-preview", handler)
//       .manage(std::make_shared<WindowGuards>())
//       .on_window_event(menu::on_window_event)
//       .menu(menu::build_menu)
//       .plugin(shell::Plugin::Dialogs)
//       .setup([=](shell::App& app) { return setup(app, values); })
//       .invoke_handler(commands::table());
//   auto app = TRY(shell::GtkApp::build(std::move(builder), context));
//   int status = TRY(app->run(on_run_event));
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/base/util/termination.h"
#include "src/shell/commands.h"
#include "src/shell/main_thread.h"
#include "src/shell/menu.h"
#include "src/shell/permissions.h"
#include "src/shell/runtime.h"
#include "src/shell/state.h"
#include "src/shell/updater.h"
#include "src/shell/uri_scheme.h"
#include "src/shell/window.h"

namespace corvandel::shell {

// Who the application is.
struct AppInfo {
  std::string identifier;    // names the data and log directories
  std::string product_name;  // the About item and window titles
  std::string version;       // "app|version" answers it
};

// What the application carries for the shell, built once before the
// application is built.
struct Context {
  AppInfo info;
  // Configured windows; those marked create_at_start open before setup.
  std::vector<WindowConfig> windows;
  PermissionTable permissions;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused };

class WindowEvent {
 public:
  WindowEvent(WindowEventKind kind, WindowPtr window) : kind_(kind), window_(std::move(window)) {}
  WindowEventKind kind() const { return kind_; }
  const WindowPtr& window() const { return window_; }
  // CloseRequested only: the window stays open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  WindowPtr window_;
  bool close_prevented_ = false;
};

enum class PageLoadPhase { Started, Finished };

// Delivered once, before the process ends through the window loop.
struct RunEvent {
  enum class Kind { Exit };
  Kind kind = Kind::Exit;
  int exit_code = 0;
};

// The shell's own command groups that an application may add.
enum class Plugin {
  Dialogs,  // "dialog|message", "dialog|open" (window systems only)
  Process,  // "process|restart"
};

// Keys of the shell's own commands, as the permission table names them.
// Their arguments and results are described in shell_commands.cpp.
namespace shell_command {
inline constexpr std::string_view kAppVersion = "app|version";
inline constexpr std::string_view kEventListen = "event|listen";
inline constexpr std::string_view kEventUnlisten = "event|unlisten";
inline constexpr std::string_view kWebviewSetZoom = "webview|set_zoom";
inline constexpr std::string_view kWindowMinimize = "window|minimize";
inline constexpr std::string_view kWindowStartDragging = "window|start_dragging";
inline constexpr std::string_view kDialogMessage = "dialog|message";
inline constexpr std::string_view kDialogOpen = "dialog|open";
inline constexpr std::string_view kProcessRestart = "process|restart";
inline constexpr std::string_view kUpdaterCheck = "updater|check";
inline constexpr std::string_view kUpdaterDownloadAndInstall = "updater|download_and_install";
}  // namespace shell_command

class App;

using SetupHook = std::function<Result<void>(App&)>;
using WindowEventHook = std::function<void(App&, WindowEvent&)>;
using PageLoadHook = std::function<void(App&, const WindowPtr&, PageLoadPhase)>;
using MenuBuilder = std::function<Result<Menu>(App&)>;
using MenuEventHook = std::function<void(App&, const std::string& item_id)>;
using RunEventHook = std::function<void(App&, const RunEvent&)>;
// Where the shell's own failures go (one line each); standard error when
// none is given.
using LogSink = std::function<void(std::string_view line)>;

struct UriScheme {
  std::string name;
  SchemeHandler handler;
  SchemeOptions options;
};

// Everything a builder collected, for the backends.
struct AppParts {
  std::vector<UriScheme> schemes;
  std::vector<std::function<void(StateRegistry&)>> states;
  std::vector<WindowEventHook> window_event_hooks;
  std::vector<PageLoadHook> page_load_hooks;
  MenuBuilder menu;
  std::vector<MenuEventHook> menu_event_hooks;
  std::vector<Plugin> plugins;
  std::shared_ptr<Updater> updater;
  SetupHook setup;
  CommandTable commands;
  LogSink log;
  Runtime::Sizes runtime_sizes;
};

// Collects the application's parts. Hooks of one kind run in the order
// they were added.
class AppBuilder {
 public:
  AppBuilder& register_uri_scheme(std::string scheme, SchemeHandler handler, SchemeOptions options = {});
  // Registered before the setup hook runs.
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    parts_.states.push_back([state = std::move(state)](StateRegistry& registry) { registry.manage<T>(state); });
    return *this;
  }
  AppBuilder& on_window_event(WindowEventHook hook);
  AppBuilder& on_page_load(PageLoadHook hook);
  AppBuilder& menu(MenuBuilder build);
  AppBuilder& on_menu_event(MenuEventHook hook);
  AppBuilder& plugin(Plugin plugin);
  AppBuilder& updater(std::shared_ptr<Updater> updater);
  // Runs once on the main thread before the event loop handles anything.
  AppBuilder& setup(SetupHook hook);
  // The application's commands.
  AppBuilder& invoke_handler(CommandTable commands);
  AppBuilder& log_sink(LogSink sink);
  AppBuilder& runtime_sizes(Runtime::Sizes sizes);

  AppParts take() && { return std::move(parts_); }

 private:
  AppParts parts_;
};

// What a window system gives the App; main thread only.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<WindowPtr> open_window(App& app, const WindowConfig& config, const WindowHooks& hooks) = 0;
  // Ends the event loop with the status (after the exit event).
  virtual void exit(int code) = 0;
  // Ends the event loop and starts the executable again.
  virtual void restart() = 0;
};

// The application handle. Methods may be called from any thread unless
// marked "main thread".
class App {
 public:
  // For backends: `backend` must outlive the App.
  [[nodiscard]] static Result<std::unique_ptr<App>> create(AppParts parts, Context context,
                                                            std::shared_ptr<MainThread> main_thread,
                                                            Backend& backend);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppInfo& info() const { return context_.info; }
  const Context& context() const { return context_; }
  StateRegistry& states() { return states_; }
  template <class T>
  std::shared_ptr<T> state() const {
    return states_.get<T>();
  }
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return states_.manage<T>(std::move(state));
  }
  Windows& windows() { return windows_; }
  WindowPtr window(std::string_view label) const { return windows_.get(label); }
  const std::shared_ptr<MainThread>& main_thread() const { return main_thread_; }
  Runtime& runtime() { return *runtime_; }

  // Main thread: opens a window and registers it under its label. Fails
  // with "a window labelled <label> already exists" or the window system's
  // error.
  Result<WindowPtr> create_window(const WindowConfig& config, const WindowHooks& hooks = {});

  // Sends an event to one window's page; false when no window has that
  // label. The page gets it only while it listens for the event.
  bool emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);
  bool emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload);
  // Sends an event to every window's page.
  void emit(std::string_view event, const nlohmann::json& payload);
  void emit(std::string_view event, const nlohmann::ordered_json& payload);

  // Exits the application with the status: the exit event runs, then the
  // event loop ends.
  void exit(int code);
  // Exits and starts the executable again with the same arguments.
  void restart();

  // $XDG_DATA_HOME (else ~/.local/share) / identifier.
  Result<std::filesystem::path> data_dir() const;
  // $XDG_STATE_HOME (else ~/.local/state) / identifier / "logs".
  Result<std::filesystem::path> log_dir() const;

  // Writes one line through the log sink.
  void log(std::string_view line) const;

  // ---- For backends (main thread) ----

  // One call from a page: `request` is {"id": N, "cmd": name, "args": {…}}.
  // Checks the permission table, then runs the shell's or the
  // application's command; the call is answered exactly once through
  // caller->deliver_answer. A request without a usable "id" cannot be
  // answered and gives the error instead.
  [[nodiscard]] Result<void> handle_call(const WindowPtr& caller, std::string_view origin, nlohmann::json request);
  // Runs the window-event hooks in order; a destroyed window leaves the
  // registry after them.
  void handle_window_event(WindowEvent& event);
  // A page that starts loading loses its event subscriptions.
  void handle_page_load(const WindowPtr& window, PageLoadPhase phase);
  void handle_menu_event(const std::string& item_id);
  // Opens the windows marked create_at_start, then runs the setup hook.
  [[nodiscard]] Result<void> run_setup();
  // The exit event, once; later calls do nothing.
  void finish(int exit_code);
  // While the value lives, SIGTERM, SIGINT and SIGHUP quit as the Quit command
  // does; none when the signals cannot be taken over (logged).
  std::unique_ptr<util::TerminationWatch> quit_on_termination_signals();
  void set_run_event_hook(RunEventHook hook) { run_event_hook_ = std::move(hook); }

  const std::vector<UriScheme>& schemes() const { return parts_.schemes; }
  const MenuBuilder& menu_builder() const { return parts_.menu; }
  bool has_plugin(Plugin plugin) const;
  const std::shared_ptr<Updater>& updater() const { return parts_.updater; }
  // The shell's own commands; a window system adds its groups.
  CommandTable& shell_commands() { return shell_commands_; }

 private:
  App(AppParts parts, Context context, std::shared_ptr<MainThread> main_thread, Backend& backend,
      std::unique_ptr<Runtime> runtime);
  void emit_json(std::string_view label, std::string_view event, std::string payload);
  void emit_all_json(std::string_view event, std::string payload);

  AppParts parts_;
  Context context_;
  std::shared_ptr<MainThread> main_thread_;
  Backend& backend_;
  StateRegistry states_;
  Windows windows_;
  CommandTable shell_commands_;
  RunEventHook run_event_hook_;
  bool finished_ = false;
  // Last: stopped first, while everything its tasks use still exists.
  std::unique_ptr<Runtime> runtime_;
};

// The application's log folder under $XDG_STATE_HOME (else ~/.local/state);
// its data folder is util::app_data_dir, which the engine reads too. Usable
// before the App exists.
std::filesystem::path app_log_dir(std::string_view identifier);

}  // namespace corvandel::shell
