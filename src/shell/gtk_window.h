// Internal to the GTK backend: the main thread over GLib's main context and
// the window with its web view and bridge. Only gtk_*.cpp include it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "core/base/util/error.h"
#include "src/shell/app.h"
#include "src/shell/gobject_ptr.h"
#include "src/shell/page_restarts.h"

namespace corvandel::shell::gtk {

// Tasks run from GLib's default main context, in the order posted.
class GlibMainThread final : public MainThread {
 public:
  GlibMainThread();
  void post(std::function<void()> task) override;
  bool is_current() const override { return std::this_thread::get_id() == owner_; }
  std::unique_ptr<Watch> watch_readable(int fd, std::function<bool()> ready) override;

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool scheduled = false;
  };
  static gboolean drain(gpointer queue);
  std::thread::id owner_;
  std::shared_ptr<Queue> queue_;
};

class PageWindow final : public Window {
 public:
  // Opens the window, its web view with the bridge, and loads config.url.
  // The web view keeps its data in `session`. An automated web view can be
  // controlled by a WebDriver session.
  static Result<std::shared_ptr<PageWindow>> open(App& app, GtkApplication* application, WebKitNetworkSession* session,
                                                  const WindowConfig& config, const WindowHooks& hooks, bool automated);
  ~PageWindow() override;

  // The window of a GTK window or web view the backend made, or nullptr.
  static PageWindow* of(gpointer gtk_object);

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

  bool has_focus() const override;
  void deliver_answer(std::uint64_t call_id, const Answer& answer) override;
  void deliver_channel(std::uint32_t channel_id, const std::string& json) override;
  void deliver_event(const std::string& event, const std::string& payload_json) override;

  // At application exit: destroys the GTK window without window events.
  void dispose();

 protected:
  Result<void> close_now() override;
  Result<void> destroy_now() override;

 private:
  PageWindow(App& app, std::string label, WindowHooks hooks);
  void run_script(const std::string& script);
  void disconnect();

  static void on_message(WebKitUserContentManager* manager, JSCValue* value, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static gboolean on_close_request(GtkWindow* window, gpointer self);
  static void on_active_changed(GObject* window, GParamSpec* property, gpointer self);
  static void on_destroy(GtkWidget* window, gpointer self);

  App& app_;
  WindowHooks hooks_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GObjectPtr<WebKitUserContentManager> content_;
  bool quiet_ = false;
  PageRestarts restarts_;
};

// The shell commands that need windows: zoom, minimise, drag and, with the
// dialog plugin, the native dialogs.
void add_window_commands(App& app, CommandTable& table);

}  // namespace corvandel::shell::gtk
