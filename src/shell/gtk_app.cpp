/*
 * Runs a shell application on GTK. One Impl owns the GtkApplication, the App, the menu and the
 * WebKit session, and is the Backend through which windows are opened and the program exits or
 * restarts. build() creates the App and translates its menu; run() then enters the loop, where the
 * startup signal installs schemes, actions and accelerators before activate runs the setup hook.
 * Exit code, setup error and restart request are kept in fields while the loop runs, and run()
 * reads them after it has ended.
 */
#include "src/shell/gtk_app.h"

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/base/util/paths.h"
#include "core/base/util/process.h"
#include "src/shell/gobject_ptr.h"
#include "src/shell/gtk_window.h"
#include "src/shell/webview_data.h"

namespace corvandel::shell {

namespace {

// One key binding, collected by to_gmenu() while it builds the menu and handed to GTK later by
// startup().
struct Accelerator {
  std::string action;  // detailed action name, e.g. "app.menu('corvandel.save')"
  std::string keys;    // GTK syntax
};

// Gives the text sent as the target of app.standard. standard_action() compares against the same
// words, so a new name has to be added in both places. For nullptr, to_gmenu() leaves the item out
// of the menu.
const char* standard_name(StandardItem item) {
  switch (item) {
    case StandardItem::Undo: return "undo";
    case StandardItem::Redo: return "redo";
    case StandardItem::Cut: return "cut";
    case StandardItem::Copy: return "copy";
    case StandardItem::Paste: return "paste";
    case StandardItem::FullScreen: return "fullscreen";
    case StandardItem::Minimize: return "minimize";
    case StandardItem::Maximize: return "maximize";
    case StandardItem::About: return "about";
    // No Linux counterpart.
    case StandardItem::Services:
    case StandardItem::Hide:
    case StandardItem::HideOthers:
    case StandardItem::ShowAll: return nullptr;
  }
  // Reached only by a value outside the enumerators. With no default label above, -Wswitch can
  // report an enumerator added later.
  return nullptr;
}

std::string standard_label(StandardItem item, const AppInfo& info) {
  switch (item) {
    case StandardItem::About: return "About " + info.product_name;
    case StandardItem::Undo: return "Undo";
    case StandardItem::Redo: return "Redo";
    case StandardItem::Cut: return "Cut";
    case StandardItem::Copy: return "Copy";
    case StandardItem::Paste: return "Paste";
    case StandardItem::FullScreen: return "Toggle Full Screen";
    case StandardItem::Minimize: return "Minimize";
    case StandardItem::Maximize: return "Maximize";
    // Covers the items that standard_name() gives no name; to_gmenu() skips those before it asks
    // for a label.
    default: return "";
  }
}

// Shown next to the standard edit items; the web view handles these keys
// itself, so they are not bound as application accelerators.
const char* standard_keys(StandardItem item) {
  switch (item) {
    case StandardItem::Undo: return "<Control>z";
    case StandardItem::Redo: return "<Control><Shift>z";
    case StandardItem::Cut: return "<Control>x";
    case StandardItem::Copy: return "<Control>c";
    case StandardItem::Paste: return "<Control>v";
    case StandardItem::FullScreen: return "F11";
    default: return nullptr;
  }
}

// GLib prints the target, so a quote inside an id comes out escaped and the name can still be
// parsed.
std::string detailed(const char* action, const std::string& target) {
  // A new variant is floating. Sinking it gives GVariantPtr a real reference, the one it later
  // drops.
  GVariantPtr value(g_variant_ref_sink(g_variant_new_string(target.c_str())));
  GCharPtr name(g_action_print_detailed_name(action, value.get()));
  return name.get();
}

// The menu as a GMenu; separators become section breaks.
Result<GObjectPtr<GMenu>> to_gmenu(const Menu& menu, const AppInfo& info, std::vector<Accelerator>& accelerators) {
  auto bar = GObjectPtr<GMenu>::adopt(g_menu_new());
  for (const Submenu& submenu : menu.submenus) {
    auto items = GObjectPtr<GMenu>::adopt(g_menu_new());
    auto section = GObjectPtr<GMenu>::adopt(g_menu_new());
    // Puts the current section into the submenu and starts a new one. An empty section is dropped:
    // for Undo, separator, separator, Cut the second separator adds nothing and two sections
    // result. A leading or trailing separator likewise leaves no empty section.
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0) {
        g_menu_append_section(items.get(), nullptr, G_MENU_MODEL(section.get()));
      }
      section = GObjectPtr<GMenu>::adopt(g_menu_new());
    };
    for (const MenuItem& item : submenu.items) {
      if (item.kind == MenuItem::Kind::Separator) {
        close_section();
        continue;
      }
      // Stays empty for a standard item without a name, and the append at the end of the loop body
      // then skips it.
      GObjectPtr<GMenuItem> entry;
      if (item.kind == MenuItem::Kind::Action) {
        entry = GObjectPtr<GMenuItem>::adopt(g_menu_item_new(item.label.c_str(), nullptr));
        // The item's id travels as the target, so a single app.menu action serves every item of
        // this kind. The menu item takes over the floating variant, so nothing is released here.
        g_menu_item_set_action_and_target_value(entry.get(), "app.menu", g_variant_new_string(item.id.c_str()));
        if (!item.accelerator.empty()) {
          auto keys = gtk_accelerator(item.accelerator);
          // An accelerator that cannot be translated fails the whole build, and the message names
          // the menu item.
          if (!keys) return fail(std::move(keys).error().context("menu item " + item.id));
          // This attribute only shows the keys in the menu. The binding comes from the entry
          // pushed next; standard items below get the attribute alone.
          g_menu_item_set_attribute(entry.get(), "accel", "s", keys->c_str());
          accelerators.push_back(Accelerator{detailed("app.menu", item.id), *keys});
        }
      } else if (const char* name = standard_name(item.standard)) {
        entry = GObjectPtr<GMenuItem>::adopt(g_menu_item_new(standard_label(item.standard, info).c_str(), nullptr));
        g_menu_item_set_action_and_target_value(entry.get(), "app.standard", g_variant_new_string(name));
        if (const char* keys = standard_keys(item.standard)) g_menu_item_set_attribute(entry.get(), "accel", "s", keys);
      }
      if (entry) g_menu_append_item(section.get(), entry.get());
    }
    // Items after the last separator are still in the open section and would be lost without this.
    close_section();
    g_menu_append_submenu(bar.get(), submenu.title.c_str(), G_MENU_MODEL(items.get()));
  }
  return bar;
}

// The executable and its arguments, as the kernel recorded them.
std::vector<std::string> own_command_line() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  std::string word;
  // The kernel ends each argument with a NUL byte: "tool", NUL, "--dev", NUL gives two words, and
  // an empty argument is kept as an empty word. If the file cannot be read, the list is empty.
  for (char c : raw) {
    if (c == '\0') {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  return words;
}

}  // namespace

// App::create() is given this object by reference as its backend, so it must stay at one address
// while app_ lives. GtkApp therefore holds it through a unique_ptr, and it is neither copied nor
// moved.
class GtkApp::Impl final : public Backend {
 public:
  explicit Impl(GtkOptions options) : options_(options), main_thread_(std::make_shared<gtk::GlibMainThread>()) {
    // With no application id and NON_UNIQUE, a second start of the program does not hand over to
    // the first; each process runs its own loop.
    application_ = GObjectPtr<GtkApplication>::adopt(gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE));
  }

  // The windows and the App go before the menu and the application.
  ~Impl() override {
    // Left to themselves, members go in reverse order of declaration, which would drop the session
    // and the menu before app_. The explicit resets set the order instead.
    dispose_windows();
    app_.reset();
    network_session_.reset();
    menubar_.reset();
    application_.reset();
  }

  Result<void> build(AppBuilder builder, Context context) {
    // On failure TRY returns with app_ still null, a state dispose_windows() accepts when the
    // destructor runs.
    app_ = TRY(App::create(std::move(builder).take(), std::move(context), main_thread_, *this));
    gtk::add_window_commands(*app_, app_->shell_commands());
    // Without a menu builder menubar_ stays null and startup() sets no menu bar. The builder is
    // handed the App after the window commands have been added to it.
    if (app_->menu_builder()) {
      Menu menu = TRY(app_->menu_builder()(*app_));
      menubar_ = TRY(to_gmenu(menu, app_->info(), accelerators_));
    }
    return {};
  }

  App& app() { return *app_; }

  Result<int> run(RunEventHook on_run_event) {
    // GTK must be used from one thread, so a call from another one is refused before any signal is
    // connected.
    if (!main_thread_->is_current()) return fail("the application runs on the thread that built it");
    app_->set_run_event_hook(std::move(on_run_event));
    g_signal_connect(application_.get(), "startup", G_CALLBACK(&Impl::on_startup), this);
    g_signal_connect(application_.get(), "activate", G_CALLBACK(&Impl::on_activate), this);
    {
      // The block ends this object's life as soon as the loop returns, before finish() and the
      // disposal of the windows.
      auto quit_on_signals = app_->quit_on_termination_signals();
      // No arguments are passed on, so GLib does not try to parse the program's own options. The
      // call emits startup, then activate, and returns when the loop ends.
      g_application_run(G_APPLICATION(application_.get()), 0, nullptr);
    }
    // The loop also ends when the last window closes.
    app_->finish(exit_code_);
    dispose_windows();
    if (setup_error_) return fail(setup_error_->context("Failed to setup app"));
    // The new process starts only after this one's windows are disposed. A setup error returns
    // earlier, so it wins over a restart request.
    if (restart_) start_again();
    return exit_code_;
  }

  Result<WindowPtr> open_window(App& app, const WindowConfig& config, const WindowHooks& hooks) override {
    // The session is asked for when a window opens, so trouble with its folders is returned as the
    // error of that window.
    WebKitNetworkSession* session = TRY(network_session());
    auto page = TRY(gtk::PageWindow::open(app, application_.get(), session, config, hooks, options_.automation));
    return WindowPtr(std::move(page));
  }

  void exit(int code) override {
    // run() returns this value after the loop. The quit below only asks the loop to stop, so the
    // caller's code still runs on after exit() returns.
    exit_code_ = code;
    app_->finish(code);
    g_application_quit(G_APPLICATION(application_.get()));
  }

  void restart() override {
    // Only a mark for run(), which starts the new process once the loop is over; this run itself
    // ends with status 0.
    restart_ = true;
    exit(0);
  }

 private:
  static void on_startup(GApplication*, gpointer self) { static_cast<Impl*>(self)->startup(); }
  static void on_activate(GApplication*, gpointer self) { static_cast<Impl*>(self)->activate(); }

  void startup() {
    // GLib emits startup before activate, so the schemes, actions and menu are in place by the
    // time the setup hook runs.
    register_schemes();
    if (options_.automation) allow_automation();
    // The "s" declares a string parameter. It has to match the string targets set in to_gmenu(),
    // and both handlers read the target as a string.
    static const GActionEntry kActions[] = {
        {"menu", &Impl::on_menu_action, "s", nullptr, nullptr, {}},
        {"standard", &Impl::on_standard_action, "s", nullptr, nullptr, {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(application_.get()), kActions, G_N_ELEMENTS(kActions), this);
    if (menubar_) gtk_application_set_menubar(application_.get(), G_MENU_MODEL(menubar_.get()));
    for (const Accelerator& accelerator : accelerators_) {
      // GTK expects a list of key texts ended by a null pointer, here always with one entry.
      const char* keys[] = {accelerator.keys.c_str(), nullptr};
      gtk_application_set_accels_for_action(application_.get(), accelerator.action.c_str(), keys);
    }
  }

  void activate() {
    // GLib may emit activate more than once in an application's life, but the setup hook must run
    // a single time.
    if (activated_) return;
    activated_ = true;
    // Keeps the loop alive while setup opens the first windows.
    g_application_hold(G_APPLICATION(application_.get()));
    // Once the hold is released, open windows keep the loop running; with no window and no other
    // hold, the run ends.
    auto setup = app_->run_setup();
    g_application_release(G_APPLICATION(application_.get()));
    if (!setup) {
      // A signal callback has no way to return a Result, so the error waits here until run()
      // reports it.
      setup_error_ = std::move(setup).error();
      g_application_quit(G_APPLICATION(application_.get()));
    }
  }

  // One persistent session for every window, with its data in the
  // application's own private folders rather than WebKit's defaults.
  Result<WebKitNetworkSession*> network_session() {
    // Created for the first window and shared by later ones. A failure stores nothing, so the next
    // window tries again.
    if (!network_session_) {
      WebviewFolders folders = TRY(prepare_webview_folders(util::app_data_dir(app_->info().identifier)));
      network_session_ = GObjectPtr<WebKitNetworkSession>::adopt(
          webkit_network_session_new(folders.data.c_str(), folders.cache.c_str()));
    }
    return network_session_.get();
  }

  void register_schemes() {
    WebKitWebContext* context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const UriScheme& scheme : app_->schemes()) {
      // WebKit keeps the address of the scheme for later requests. The entries of schemes() must
      // therefore stay where they are, neither moved nor removed, while pages can load;
      // on_scheme_request() only reads through the pointer.
      webkit_web_context_register_uri_scheme(context, scheme.name.c_str(), &Impl::on_scheme_request,
                                             const_cast<UriScheme*>(&scheme), nullptr);
      if (scheme.options.secure) webkit_security_manager_register_uri_scheme_as_secure(security, scheme.name.c_str());
      if (scheme.options.cors_enabled) {
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.name.c_str());
      }
    }
  }

  void allow_automation() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    // The session object first exists when a driver connects, so the handler that supplies the web
    // view can only be attached here.
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_web_view), self);
  }

  // The driver's browsing context is the window the program opened, so the
  // test drives the real page rather than a window of its own.
  static WebKitWebView* on_automation_web_view(WebKitAutomationSession*, gpointer self) {
    for (const WindowPtr& window : static_cast<Impl*>(self)->app_->windows().list()) {
      // Passes over windows of another type and those without a web view. If none is left, the
      // session gets a null view.
      if (auto* page = dynamic_cast<gtk::PageWindow*>(window.get()); page != nullptr && page->web_view() != nullptr) {
        return page->web_view();
      }
    }
    return nullptr;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    const UriScheme& scheme = *static_cast<const UriScheme*>(data);
    SchemeRequest incoming;
    incoming.uri = webkit_uri_scheme_request_get_uri(request);
    incoming.path = uri_path(incoming.uri);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    incoming.method = method != nullptr ? method : "GET";
    // A request that belongs to no page window keeps an empty label in incoming.window.
    if (gtk::PageWindow* page = gtk::PageWindow::of(webkit_uri_scheme_request_get_web_view(request))) {
      incoming.window = page->label();
    }
    // The handler is called from WebKit's C code, which an exception must not cross. It becomes a
    // failed load that carries the exception's text.
    try {
      finish_scheme_request(request, scheme.handler(incoming));
    } catch (const std::exception& e) {
      GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what()));
      webkit_uri_scheme_request_finish_error(request, error.get());
    }
  }

  static void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& answer) {
    // g_bytes_new copies the body, so the stream can be read after the answer is gone.
    GBytesPtr bytes(g_bytes_new(answer.body.data(), answer.body.size()));
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
      // WebKit takes the content type through a call of its own, in addition to the header list.
      // The comparison ignores case, so "content-type" matches too, and if the header occurs twice
      // the last value is used.
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
        webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
      }
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  static void on_menu_action(GSimpleAction*, GVariant* target, gpointer self) {
    static_cast<Impl*>(self)->app_->handle_menu_event(g_variant_get_string(target, nullptr));
  }

  static void on_standard_action(GSimpleAction*, GVariant* target, gpointer self) {
    static_cast<Impl*>(self)->standard_action(g_variant_get_string(target, nullptr));
  }

  void standard_action(std::string_view name) {
    GtkWindow* active = gtk_application_get_active_window(application_.get());
    gtk::PageWindow* page = gtk::PageWindow::of(active);
    // Handled before the page check, because the about dialog needs no page window.
    if (name == "about") {
      gtk_show_about_dialog(active, "program-name", app_->info().product_name.c_str(), "version",
                            app_->info().version.c_str(), nullptr);
      return;
    }
    // The remaining actions work on the active page window and do nothing when there is none or
    // its GTK window is gone.
    if (page == nullptr || page->gtk_window() == nullptr) return;
    GtkWindow* window = page->gtk_window();
    WebKitWebView* view = page->web_view();
    if (name == "undo") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO);
    if (name == "redo") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO);
    if (name == "cut") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
    if (name == "copy") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
    if (name == "paste") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
    if (name == "minimize") gtk_window_minimize(window);
    if (name == "maximize") {
      // Maximize is a toggle, as is full screen below: choosing the item again restores the
      // window.
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
    }
    if (name == "fullscreen") {
      if (gtk_window_is_fullscreen(window)) {
        gtk_window_unfullscreen(window);
      } else {
        gtk_window_fullscreen(window);
      }
    }
  }

  void dispose_windows() {
    // app_ is null when build() failed early. The destructor calls this too, which covers an
    // application that was built but never run.
    if (!app_) return;
    for (const WindowPtr& window : app_->windows().list()) {
      if (auto* page = dynamic_cast<gtk::PageWindow*>(window.get())) page->dispose();
      app_->windows().remove(window->label());
    }
  }

  void start_again() {
    std::vector<std::string> words = own_command_line();
    // The link names the running executable whatever the working directory or PATH. Word 0 is the
    // program's name, so only the words after it are passed: "tool", "--dev" gives the argument
    // "--dev".
    util::Command command("/proc/self/exe");
    if (words.size() > 1) command.args(std::vector<std::string>(words.begin() + 1, words.end()));
    auto started = util::spawn(command);
    // A failed start is only logged; run() still returns the exit code.
    if (!started) app_->log("Could not restart: " + started.error().full_message());
  }

  GtkOptions options_;
  GObjectPtr<GtkApplication> application_;
  std::shared_ptr<gtk::GlibMainThread> main_thread_;
  std::unique_ptr<App> app_;
  GObjectPtr<GMenu> menubar_;
  GObjectPtr<WebKitNetworkSession> network_session_;
  std::vector<Accelerator> accelerators_;
  std::optional<Error> setup_error_;
  int exit_code_ = 0;
  bool activated_ = false;
  bool restart_ = false;
};

Result<std::unique_ptr<GtkApp>> GtkApp::build(AppBuilder builder, Context context, GtkOptions options) {
  auto impl = std::make_unique<Impl>(options);
  // On failure the error goes to the caller and impl is destroyed here, releasing whatever was
  // already built.
  TRY(impl->build(std::move(builder), std::move(context)));
  return std::unique_ptr<GtkApp>(new GtkApp(std::move(impl)));
}

GtkApp::GtkApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr needs the complete Impl to delete it, and the header only
// declares that class.
GtkApp::~GtkApp() = default;

App& GtkApp::app() { return impl_->app(); }

Result<int> GtkApp::run(RunEventHook on_run_event) { return impl_->run(std::move(on_run_event)); }

}  // namespace corvandel::shell
