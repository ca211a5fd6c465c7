/*
 * Assembles the application and routes what happens in it. AppBuilder gathers the parts,
 * App::create() turns them into a running App, and run_setup() then opens the initial windows. A
 * call from a page passes through handle_call(), which checks its shape, its permission and its
 * command name before dispatching it with a Responder. Window, page and menu events go to the
 * registered hooks in order, and windows are found by label throughout. Creating a window, exiting
 * and restarting are tied to the main thread.
 */
#include "src/shell/app.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "src/shell/command_args.h"
#include "src/shell/shell_commands.h"

namespace corvandel::shell {
namespace {

namespace fs = std::filesystem;

// An XDG base directory: the variable when it holds an absolute path, else
// the fallback below the home folder.
}  // namespace

AppBuilder& AppBuilder::register_uri_scheme(std::string scheme, SchemeHandler handler, SchemeOptions options) {
  parts_.schemes.push_back(UriScheme{std::move(scheme), std::move(handler), options});
  return *this;
}

// Hooks add up: each call appends one, and they run in the order they were registered.
AppBuilder& AppBuilder::on_window_event(WindowEventHook hook) {
  parts_.window_event_hooks.push_back(std::move(hook));
  return *this;
}

AppBuilder& AppBuilder::on_page_load(PageLoadHook hook) {
  parts_.page_load_hooks.push_back(std::move(hook));
  return *this;
}

// Holds a single builder, so a later call replaces an earlier one.
AppBuilder& AppBuilder::menu(MenuBuilder build) {
  parts_.menu = std::move(build);
  return *this;
}

AppBuilder& AppBuilder::on_menu_event(MenuEventHook hook) {
  parts_.menu_event_hooks.push_back(std::move(hook));
  return *this;
}

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  parts_.plugins.push_back(plugin);
  return *this;
}

AppBuilder& AppBuilder::updater(std::shared_ptr<Updater> updater) {
  parts_.updater = std::move(updater);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  parts_.setup = std::move(hook);
  return *this;
}

// Replaces the whole table rather than merging, so all commands must be in the table passed last.
AppBuilder& AppBuilder::invoke_handler(CommandTable commands) {
  parts_.commands = std::move(commands);
  return *this;
}

AppBuilder& AppBuilder::log_sink(LogSink sink) {
  parts_.log = std::move(sink);
  return *this;
}

AppBuilder& AppBuilder::runtime_sizes(Runtime::Sizes sizes) {
  parts_.runtime_sizes = sizes;
  return *this;
}

Result<std::unique_ptr<App>> App::create(AppParts parts, Context context, std::shared_ptr<MainThread> main_thread,
                                         Backend& backend) {
  // Checked before the runtime starts, so a duplicate name fails without any threads to shut down.
  if (const std::string* twice = parts.commands.duplicate()) return fail("command `" + *twice + "` registered twice");
  auto runtime = TRY(Runtime::start(parts.runtime_sizes));
  std::unique_ptr<App> app(
      new App(std::move(parts), std::move(context), std::move(main_thread), backend, std::move(runtime)));
  // The parts have been moved into the app by now, so the states must be read from there and not
  // from the parameter.
  for (const auto& register_state : app->parts_.states) register_state(app->states_);
  add_core_shell_commands(*app, app->shell_commands_);
  return app;
}

App::App(AppParts parts, Context context, std::shared_ptr<MainThread> main_thread, Backend& backend,
         std::unique_ptr<Runtime> runtime)
    : parts_(std::move(parts)),
      context_(std::move(context)),
      main_thread_(std::move(main_thread)),
      backend_(backend),
      runtime_(std::move(runtime)) {}

App::~App() = default;

Result<WindowPtr> App::create_window(const WindowConfig& config, const WindowHooks& hooks) {
  if (!main_thread_->is_current()) return fail("windows are created on the main thread");
  // The label is the key for lookup, events and removal, so two open windows cannot share one.
  if (windows_.get(config.label)) return fail("a window labelled " + config.label + " already exists");
  WindowPtr window = TRY(backend_.open_window(*this, config, hooks));
  // Until the window is added here, events sent to its label find nothing.
  TRY(windows_.add(window));
  return window;
}

void App::emit_json(std::string_view label, std::string_view event, std::string payload) {
  // An event for a label with no window is dropped silently.
  if (WindowPtr window = windows_.get(label)) window->emit(std::string(event), std::move(payload));
}

bool App::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  // Looking first avoids serializing a payload nobody receives. True means the window was open at
  // this check, not that the event arrived; it may close before emit_json() looks it up again.
  if (!windows_.get(label)) return false;
  emit_json(label, event, util::to_compact(payload));
  return true;
}

bool App::emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) {
  if (!windows_.get(label)) return false;
  emit_json(label, event, util::to_compact(payload));
  return true;
}

void App::emit_all_json(std::string_view event, std::string payload) {
  // The payload is serialized once by the caller and the same text goes to each window.
  for (const WindowPtr& window : windows_.list()) window->emit(std::string(event), payload);
}

void App::emit(std::string_view event, const nlohmann::json& payload) {
  emit_all_json(event, util::to_compact(payload));
}

void App::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  emit_all_json(event, util::to_compact(payload));
}

void App::exit(int code) {
  if (main_thread_->is_current()) {
    backend_.exit(code);
    return;
  }
  // From another thread this returns before the exit has happened. The posted task uses this App,
  // which must still exist when it runs.
  main_thread_->post([this, code] { backend_.exit(code); });
}

void App::restart() {
  if (main_thread_->is_current()) {
    backend_.restart();
    return;
  }
  main_thread_->post([this] { backend_.restart(); });
}

std::filesystem::path app_log_dir(std::string_view identifier) {
  // With XDG_STATE_HOME unset and the identifier "demo", the result is .local/state/demo/logs
  // below the home folder.
  return util::xdg_dir("XDG_STATE_HOME", ".local/state") / identifier / "logs";
}

Result<std::filesystem::path> App::data_dir() const { return util::app_data_dir(context_.info.identifier); }

Result<std::filesystem::path> App::log_dir() const { return app_log_dir(context_.info.identifier); }

void App::log(std::string_view line) const {
  // A configured sink replaces standard error; a line never goes to both.
  if (parts_.log) {
    parts_.log(line);
    return;
  }
  std::cerr << "corvandel shell: " << line << std::endl;
}

// Failures are reported in two ways. Until the id is read there is no call to answer, so the error
// is returned; from then on each refusal goes to the page through the responder and the method
// itself returns success.
Result<void> App::handle_call(const WindowPtr& caller, std::string_view origin, nlohmann::json request) {
  if (!request.is_object()) return fail(util::json_invalid_type(request, "a call"));
  auto id = request.find("id");
  if (id == request.end()) return fail("missing field `id`");
  auto call_id = util::read_json_value<std::uint64_t>(*id);
  if (!call_id) return fail(std::move(call_id).error().context("field `id`"));

  // The weak pointer keeps a slow command from holding a closed window alive; its answer is then
  // dropped.
  Responder responder(main_thread_, [window = std::weak_ptr<Window>(caller), call = *call_id](const Answer& answer) {
    if (auto open = window.lock()) open->deliver_answer(call, answer);
  });
  auto name = request.find("cmd");
  if (name == request.end() || !name->is_string()) {
    responder.reject(name == request.end() ? "missing field `cmd`"
                                           : util::json_invalid_type(*name, "a string").context("field `cmd`").full_message());
    return {};
  }
  std::string command = name->get<std::string>();

  CallSource source{caller->label(), caller->label(), std::string(origin)};
  // Permission is checked before the lookup, so a page that may not use a name gets the same
  // refusal whether or not the command exists.
  if (!context_.permissions.permits(command, source)) {
    responder.reject(not_allowed_text(command));
    return {};
  }

  // The shell's own commands are looked up first, so an application command with the same name is
  // not reached.
  const CommandTable* table = shell_commands_.contains(command)   ? &shell_commands_
                              : parts_.commands.contains(command) ? &parts_.commands
                                                                  : nullptr;
  if (table == nullptr) {
    responder.reject(not_found_text(command));
    return {};
  }
  // Absent arguments are none; anything but an object is refused rather
  // than read as none.
  auto args = std::make_shared<nlohmann::json>(nlohmann::json::object());
  if (auto given = request.find("args"); given != request.end()) {
    // An explicit null is refused here too; only a missing field means no arguments.
    if (!given->is_object()) {
      responder.reject(
          invalid_args_text(command, util::json_invalid_type(*given, "a map of named arguments").message()));
      return {};
    }
    *args = std::move(*given);
  }
  // Success from here on means the call was handed over; the command's own result travels through
  // the responder.
  table->dispatch(Invocation(*this, command, args, caller, responder));
  return {};
}

void App::handle_window_event(WindowEvent& event) {
  for (const auto& hook : parts_.window_event_hooks) hook(*this, event);
  // Removed after the hooks have run, so they can still find the window by its label. The label is
  // free again afterwards.
  if (event.kind() == WindowEventKind::Destroyed) windows_.remove(event.window()->label());
}

void App::handle_page_load(const WindowPtr& window, PageLoadPhase phase) {
  // A new page starts without the previous page's listeners, and they are gone before any hook
  // runs.
  if (phase == PageLoadPhase::Started) window->clear_listeners();
  for (const auto& hook : parts_.page_load_hooks) hook(*this, window, phase);
}

void App::handle_menu_event(const std::string& item_id) {
  for (const auto& hook : parts_.menu_event_hooks) hook(*this, item_id);
}

Result<void> App::run_setup() {
  // Windows come before the setup hook, so the hook can rely on them being open. The first failure
  // ends the setup and skips the rest.
  for (const WindowConfig& config : context_.windows) {
    if (config.create_at_start) TRY(create_window(config));
  }
  if (parts_.setup) TRY(parts_.setup(*this));
  return {};
}

void App::finish(int exit_code) {
  if (finished_) return;
  // Set before the hook runs, so a hook that leads back here does not run a second time.
  finished_ = true;
  if (run_event_hook_) run_event_hook_(*this, RunEvent{RunEvent::Kind::Exit, exit_code});
}

std::unique_ptr<util::TerminationWatch> App::quit_on_termination_signals() {
  // The callback uses this App, so the returned watch must not outlive it. exit() itself moves the
  // work to the main thread when needed.
  auto watch = util::TerminationWatch::start([this] { exit(0); });
  if (!watch) {
    // A failed watch is only logged, and the null result lets the application carry on without it.
    log("quitting on SIGTERM, SIGINT and SIGHUP is not available: " + watch.error().full_message());
    return nullptr;
  }
  return std::move(*watch);
}

bool App::has_plugin(Plugin plugin) const {
  return std::find(parts_.plugins.begin(), parts_.plugins.end(), plugin) != parts_.plugins.end();
}

}  // namespace corvandel::shell
