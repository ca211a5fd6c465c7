/*
 * Runs the app's windows on GTK 4 and WebKit, with GLib's main loop as the main thread. Work from
 * other threads enters through GlibMainThread::post and runs in batches from an idle source. A
 * page call travels from the page script as a DOM event to the isolated bridge script, then to
 * on_message, which hands it to the App; answers, channel messages and events return as small
 * scripts run in the page. PageWindow gives GTK raw pointers to itself, so disconnect() must
 * detach every handler before the object goes away.
 */
#include "src/shell/gtk_window.h"

#include <utility>

#include <glib-unix.h>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "src/shell/permissions.h"

namespace corvandel::shell::gtk {
namespace {

// Key under which the view and the GTK window carry a raw PageWindow pointer. PageWindow::of reads
// it, and disconnect() clears it so that a late lookup gets nullptr instead of a dangling pointer.
constexpr const char* kPageKey = "corvandel-page";
// The bridge lives in a script world of its own: page scripts and frames
// cannot see its message handler.
constexpr const char* kBridgeWorld = "corvandel-bridge";
// The same name is spelled out in the bridge script's messageHandlers lookup and in the detail of
// the script-message-received signal. All three must change together, or calls never reach
// on_message.
constexpr const char* kHandler = "corvandel";

// Isolated world, top frame: forwards the page's calls with the address of
// the document that made them.
constexpr const char* kBridgeScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.corvandel;
  document.addEventListener('corvandel:call', (event) => {
    if (typeof event.detail === 'string') handler.postMessage(location.href + '\n' + event.detail);
  });
})();)JS";

// Page world, top frame: the API the front end calls.
constexpr const char* kPageScript = R"JS((() => {
  if (window.__corvandel) return;
  const calls = new Map();
  const channels = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextChannel = 1;
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || null;
      channels.set(this.id, this);
    }
    close() { channels.delete(this.id); }
    toJSON() { return { __channel: this.id }; }
  }
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let text;
      try {
        text = JSON.stringify({ id, cmd, args: args === undefined ? {} : args });
      } catch (error) {
        reject(String(error));
        return;
      }
      calls.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent('corvandel:call', { detail: text }));
    });
  }
  async function unlisten(event, id) {
    const handlers = listeners.get(event);
    if (handlers) handlers.delete(id);
    await invoke('event|unlisten', { event, id });
  }
  async function listen(event, handler) {
    const id = await invoke('event|listen', { event });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => unlisten(event, id);
  }
  window.__corvandel = Object.freeze({
    invoke, listen, unlisten, Channel,
    __answer(id, ok, value) {
      const call = calls.get(id);
      if (!call) return;
      calls.delete(id);
      if (ok) call.resolve(value); else call.reject(value);
    },
    __channel(id, message) {
      const channel = channels.get(id);
      if (channel && channel.onmessage) channel.onmessage(message);
    },
    __event(event, payload) {
      const handlers = listeners.get(event);
      if (handlers) for (const [id, handler] of handlers) handler({ event, id, payload });
    },
  });
})();)JS";

// Quotes and escapes text as a JSON string, which is also a valid JavaScript literal: say "hi"
// becomes "say \"hi\"". Plain text must pass through here before it is joined into a script.
std::string json_text(std::string_view text) { return util::to_compact(nlohmann::json(std::string(text))); }

// A null world means the page's own world. Injection at document start puts the script in place
// before the page's scripts run, and top-frame injection keeps it out of iframes.
void add_script(WebKitUserContentManager* content, const char* source, const char* world) {
  GOwned<WebKitUserScript, webkit_user_script_unref> script(
      world == nullptr
          ? webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                   nullptr, nullptr)
          : webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr));
  // The manager takes its own reference, so the one held by script can be dropped on return.
  webkit_user_content_manager_add_script(content, script.get());
}

// A missing request or address gives an empty string, so the hooks receive a valid std::string in
// each case.
std::string request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

}  // namespace

// The constructing thread becomes the one is_current() recognises, so construct this on the thread
// that runs the default main context.
GlibMainThread::GlibMainThread() : owner_(std::this_thread::get_id()), queue_(std::make_shared<Queue>()) {}

// Callable from any thread. At most one idle source is outstanding for waiting tasks: the first
// post schedules it, and later posts only append until drain() clears the flag.
void GlibMainThread::post(std::function<void()> task) {
  std::lock_guard lock(queue_->mutex);
  queue_->tasks.push_back(std::move(task));
  if (queue_->scheduled) return;
  queue_->scheduled = true;
  // Default priority puts tasks level with ordinary event sources rather than behind them, as the
  // usual idle priority would. The source owns a heap copy of the shared_ptr, so the queue stays
  // alive until the source is removed, even if this object is gone by then.
  g_idle_add_full(G_PRIORITY_DEFAULT, &GlibMainThread::drain, new std::shared_ptr<Queue>(queue_),
                  [](gpointer queue) { delete static_cast<std::shared_ptr<Queue>*>(queue); });
}

gboolean GlibMainThread::drain(gpointer data) {
  Queue& queue = **static_cast<std::shared_ptr<Queue>*>(data);
  std::deque<std::function<void()>> batch;
  {
    // The lock covers only the swap. Tasks run without it, so a task may call post() without
    // deadlocking, and because scheduled is already false that post adds a fresh idle source.
    std::lock_guard lock(queue.mutex);
    batch.swap(queue.tasks);
    queue.scheduled = false;
  }
  // Tasks posted while this batch runs come in a later batch, after it.
  for (auto& task : batch) task();
  // This source has done its one batch; new tasks have scheduled their own.
  return G_SOURCE_REMOVE;
}

namespace {

// A descriptor source on the default main context, where the window loop
// runs; destroying the source is safe from any thread.
class GlibSourceWatch final : public Watch {
 public:
  // Takes over the caller's reference to the source; the main context holds another while the
  // source is attached.
  explicit GlibSourceWatch(GSource* source) : source_(source) {}
  GlibSourceWatch(const GlibSourceWatch&) = delete;
  GlibSourceWatch& operator=(const GlibSourceWatch&) = delete;
  ~GlibSourceWatch() override {
    // Destroying detaches the source so that it is not dispatched again, and unref then gives up
    // our reference. If the callback already ended the watch by returning false, the second
    // destroy has no effect.
    g_source_destroy(source_);
    g_source_unref(source_);
  }

 private:
  GSource* source_;
};

// Carries the callback's answer over to GLib: true keeps watching, false removes the source.
gboolean call_watch_ready(gint, GIOCondition, gpointer ready) {
  return (*static_cast<std::function<bool()>*>(ready))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

}  // namespace

std::unique_ptr<Watch> GlibMainThread::watch_readable(int fd, std::function<bool()> ready) {
  // Hang-up and error count as ready too, so the callback also runs when the other end closes and
  // can find that out by reading.
  GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  // The function object lives on the heap and belongs to the source, which deletes it through the
  // notify once the callback is released.
  g_source_set_callback(source, G_SOURCE_FUNC(call_watch_ready), new std::function<bool()>(std::move(ready)),
                        [](gpointer held) { delete static_cast<std::function<bool()>*>(held); });
  g_source_attach(source, nullptr);
  return std::make_unique<GlibSourceWatch>(source);
}

PageWindow::PageWindow(App& app, std::string label, WindowHooks hooks)
    : Window(std::move(label), app.main_thread()), app_(app), hooks_(std::move(hooks)) {}

Result<std::shared_ptr<PageWindow>> PageWindow::open(App& app, GtkApplication* application,
                                                     WebKitNetworkSession* session, const WindowConfig& config,
                                                     const WindowHooks& hooks, bool automated) {
  // The constructor is private, so std::make_shared cannot reach it. A shared_ptr must own the
  // page before any signal fires, because the handlers call shared_from_this().
  std::shared_ptr<PageWindow> page(new PageWindow(app, config.label, hooks));

  page->content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* content = page->content_.get();
  // Registered in the bridge world only, which is why window.webkit.messageHandlers.corvandel is
  // found by the bridge script and not by the page.
  if (!webkit_user_content_manager_register_script_message_handler(content, kHandler, kBridgeWorld)) {
    page->content_.reset();
    return fail("could not install the IPC bridge in window " + config.label);
  }
  // The two worlds share the DOM but not JavaScript objects. The page script therefore sends each
  // call as a string in an event's detail, which the bridge can read.
  add_script(content, kBridgeScript, kBridgeWorld);
  add_script(content, kPageScript, nullptr);
  g_signal_connect(content, "script-message-received::corvandel", G_CALLBACK(&PageWindow::on_message), page.get());

  // These properties can be set only at construction, hence g_object_new instead of a plain
  // constructor. view_ is a borrowed pointer: the GTK window takes ownership of the view when it
  // becomes its child.
  page->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "network-session",
                                             session, "is-controlled-by-automation", automated ? TRUE : FALSE,
                                             nullptr));
  g_object_set_data(G_OBJECT(page->view_), kPageKey, page.get());
  if (config.background) {
    // GdkRGBA channels run from 0 to 1, so a configured 51 becomes 0.2 and 255 becomes 1.
    GdkRGBA color{config.background->red / 255.0f, config.background->green / 255.0f,
                  config.background->blue / 255.0f, config.background->alpha / 255.0f};
    webkit_web_view_set_background_color(page->view_, &color);
  }
  // GTK reads -1 as no request in that direction: a minimum width of 400 alone gives (400, -1).
  // The request sits on the view, and the window cannot shrink below its child.
  if (config.min_width || config.min_height) {
    gtk_widget_set_size_request(GTK_WIDGET(page->view_), static_cast<int>(config.min_width.value_or(-1)),
                                static_cast<int>(config.min_height.value_or(-1)));
  }
  // The handlers get a raw pointer, which keeps nothing alive; disconnect() removes them by that
  // same pointer.
  g_signal_connect(page->view_, "decide-policy", G_CALLBACK(&PageWindow::on_decide_policy), page.get());
  g_signal_connect(page->view_, "create", G_CALLBACK(&PageWindow::on_create), page.get());
  g_signal_connect(page->view_, "load-changed", G_CALLBACK(&PageWindow::on_load_changed), page.get());
  g_signal_connect(page->view_, "web-process-terminated", G_CALLBACK(&PageWindow::on_web_process_terminated),
                   page.get());

  GtkWidget* window = gtk_application_window_new(application);
  page->window_ = GTK_WINDOW(window);
  g_object_set_data(G_OBJECT(window), kPageKey, page.get());
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window),
                                          gtk_application_get_menubar(application) != nullptr);
  gtk_window_set_title(page->window_, config.title.c_str());
  // A header bar without a title widget would show the window's title, so an empty label takes its
  // place. The title set above still names the window for the desktop.
  if (config.hidden_title) {
    GtkWidget* header = gtk_header_bar_new();
    gtk_header_bar_set_title_widget(GTK_HEADER_BAR(header), gtk_label_new(""));
    gtk_window_set_titlebar(page->window_, header);
  }
  gtk_window_set_default_size(page->window_, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(page->window_, config.resizable);
  gtk_window_set_child(page->window_, GTK_WIDGET(page->view_));
  g_signal_connect(window, "close-request", G_CALLBACK(&PageWindow::on_close_request), page.get());
  g_signal_connect(window, "notify::is-active", G_CALLBACK(&PageWindow::on_active_changed), page.get());
  g_signal_connect(window, "destroy", G_CALLBACK(&PageWindow::on_destroy), page.get());

  // The load first: the web process starts while the window is shown.
  webkit_web_view_load_uri(page->view_, config.url.c_str());
  gtk_window_present(page->window_);
  return page;
}

PageWindow::~PageWindow() {
  // The last reference may go on a pool thread; GTK objects are only
  // touched on the main thread (by then the window is normally destroyed).
  if (main_thread()->is_current()) dispose();
}

PageWindow* PageWindow::of(gpointer gtk_object) {
  if (gtk_object == nullptr) return nullptr;
  return static_cast<PageWindow*>(g_object_get_data(G_OBJECT(gtk_object), kPageKey));
}

// False once the window is destroyed, since window_ is null from then on.
bool PageWindow::has_focus() const { return window_ != nullptr && gtk_window_is_active(window_); }

// Runs in the page's world, where __corvandel lives, and does not wait for a result. After
// disconnect() view_ is null, so answers that arrive late are dropped.
void PageWindow::run_script(const std::string& script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// A successful body must already be JSON and goes in as it is, while an error is plain text and
// gets quoted. Call 7 gives __answer(7,true,{"n":1}) or __answer(7,false,"not found"). The leading
// && test makes the script do nothing in a document without the API.
void PageWindow::deliver_answer(std::uint64_t call_id, const Answer& answer) {
  run_script("window.__corvandel&&window.__corvandel.__answer(" + std::to_string(call_id) + "," +
             (answer.ok ? "true," + answer.body : "false," + json_text(answer.body)) + ")");
}

// json is spliced in as a JavaScript expression, so it must be one complete JSON value.
void PageWindow::deliver_channel(std::uint32_t channel_id, const std::string& json) {
  run_script("window.__corvandel&&window.__corvandel.__channel(" + std::to_string(channel_id) + "," + json + ")");
}

void PageWindow::deliver_event(const std::string& event, const std::string& payload_json) {
  run_script("window.__corvandel&&window.__corvandel.__event(" + json_text(event) + "," + payload_json + ")");
}

// Goes through close-request, so on_close_request lets the app prevent the close. Success
// therefore means the request was made, not that the window is gone.
Result<void> PageWindow::close_now() {
  if (window_ == nullptr) return fail("window " + label() + " is closed");
  gtk_window_close(window_);
  return {};
}

// Skips close-request, so the app cannot prevent this one; on_destroy still reports the Destroyed
// event.
Result<void> PageWindow::destroy_now() {
  if (window_ == nullptr) return fail("window " + label() + " is closed");
  gtk_window_destroy(window_);
  return {};
}

// Each object is checked first, so a repeated call does no harm. window_ keeps its value:
// dispose() and on_destroy() set it to null themselves.
void PageWindow::disconnect() {
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_.get(), this);
    content_.reset();
  }
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_set_data(G_OBJECT(view_), kPageKey, nullptr);
    view_ = nullptr;
  }
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_object_set_data(G_OBJECT(window_), kPageKey, nullptr);
  }
}

void PageWindow::dispose() {
  if (window_ == nullptr) return;
  quiet_ = true;
  GtkWindow* window = window_;
  // Handlers go before the window does, so on_destroy does not run. This matters when the
  // destructor calls dispose(), because shared_from_this() would throw there. The local copy keeps
  // the pointer for the final destroy.
  disconnect();
  window_ = nullptr;
  gtk_window_destroy(window);
}

void PageWindow::on_message(WebKitUserContentManager*, JSCValue* value, gpointer self) {
  auto& page = *static_cast<PageWindow*>(self);
  if (page.view_ == nullptr || !jsc_value_is_string(value)) return;
  GCharPtr raw(jsc_value_to_string(value));
  std::string message = raw ? raw.get() : "";
  // The first newline is the separator: location.href is a serialised URL and holds none, so the
  // rest belongs to the request.
  std::size_t newline = message.find('\n');
  if (newline == std::string::npos) return;
  // The origin is the calling document's, and it must be the document the
  // window shows now; a call from a page that is going away is refused.
  std::string origin = origin_of(std::string_view(message).substr(0, newline));
  const char* shown = webkit_web_view_get_uri(page.view_);
  if (shown == nullptr || origin_of(shown) != origin) origin.clear();
  auto request = util::parse_strict(std::string_view(message).substr(newline + 1));
  if (!request) {
    page.app_.log("Dropped a call from window " + page.label() + ": " + request.error().full_message());
    return;
  }
  auto handled = page.app_.handle_call(page.shared_from_this(), origin, std::move(*request));
  if (!handled) page.app_.log("Dropped a call from window " + page.label() + ": " + handled.error().full_message());
}

gboolean PageWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self) {
  auto& page = *static_cast<PageWindow*>(self);
  // Response decisions are left to WebKit's default handling. They are a different class from
  // navigation decisions, so this test must come before the cast below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = request_uri(action);
  // A request for a new window never opens one here; its address goes to the hook, if there is
  // one.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    if (page.hooks_.on_new_window) page.hooks_.on_new_window(uri);
    return TRUE;
  }
  // Without a hook, navigation is allowed; with one, a false result cancels it.
  if (page.hooks_.on_navigation && !page.hooks_.on_navigation(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

GtkWidget* PageWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto& page = *static_cast<PageWindow*>(self);
  if (page.hooks_.on_new_window) page.hooks_.on_new_window(request_uri(action));
  // Returning null tells WebKit that no web view was made, so window.open() yields no window.
  return nullptr;
}

void PageWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto& page = *static_cast<PageWindow*>(self);
  // Redirects and commits also arrive here and are passed over; only the start and the finish of a
  // load are reported.
  if (event == WEBKIT_LOAD_STARTED) page.app_.handle_page_load(page.shared_from_this(), PageLoadPhase::Started);
  if (event == WEBKIT_LOAD_FINISHED) page.app_.handle_page_load(page.shared_from_this(), PageLoadPhase::Finished);
}

// A page whose process ended shows nothing and takes no clicks; it loads
// again as after a reload, and the app's state is still all there.
void PageWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                           gpointer self) {
  auto& page = *static_cast<PageWindow*>(self);
  // The process was ended on request, so reloading would undo what the caller asked for.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  std::string what = "The page of window " + page.label() +
                     (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? " went over its memory limit"
                                                                         : " ended (its process crashed or was killed)");
  // allow() limits the reloads, so a page that crashes on every load cannot loop forever. The
  // logged count adds one for the crash that was just turned down.
  if (!page.restarts_.allow(PageRestarts::Clock::now())) {
    page.app_.log(what + " " + std::to_string(PageRestarts::kMost + 1) + " times within a minute; it stays blank");
    return;
  }
  page.app_.log(what + "; loading it again");
  webkit_web_view_reload(view);
}

gboolean PageWindow::on_close_request(GtkWindow*, gpointer self) {
  auto& page = *static_cast<PageWindow*>(self);
  WindowEvent request(WindowEventKind::CloseRequested, page.shared_from_this());
  page.app_.handle_window_event(request);
  // TRUE stops GTK from closing the window. FALSE lets the default handler destroy it, which leads
  // on to on_destroy.
  return request.close_prevented() ? TRUE : FALSE;
}

void PageWindow::on_active_changed(GObject*, GParamSpec*, gpointer self) {
  auto& page = *static_cast<PageWindow*>(self);
  // Reads the state after the change, so one handler serves both gaining and losing focus.
  WindowEvent focus(page.has_focus() ? WindowEventKind::Focused : WindowEventKind::Unfocused, page.shared_from_this());
  page.app_.handle_window_event(focus);
}

void PageWindow::on_destroy(GtkWidget*, gpointer self) {
  // Held here: leaving the registry may drop the last other reference.
  auto page = std::static_pointer_cast<PageWindow>(static_cast<PageWindow*>(self)->shared_from_this());
  // Detached before the event goes out, so app code handling Destroyed already finds the window
  // closed: close_now() fails and scripts are dropped.
  page->disconnect();
  page->window_ = nullptr;
  if (page->quiet_) return;
  WindowEvent destroyed(WindowEventKind::Destroyed, page);
  page->app_.handle_window_event(destroyed);
}

}  // namespace corvandel::shell::gtk
