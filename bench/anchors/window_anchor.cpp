// The anchor of the window start benchmark: the least a GTK 4 + WebKitGTK
// program does to show a static page, open to WebKitWebDriver as the real
// window is, so both are started and timed the same way.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstring>

namespace {

// The second callback runs one frame after the first, so the mark is set only once the frame after
// loading has had its turn to render.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Anchor</title></head>
<body><h1>Home</h1><p>A static page.</p>
<script>requestAnimationFrame(() => requestAnimationFrame(() => performance.mark('anchor:painted')));</script>
</body></html>)HTML";

// Lives on main's stack while the handlers hold its address, so it must outlast g_application_run.
struct Anchor {
  bool automation = false;
  WebKitWebView* view = nullptr;
};

// Hands the session the window's existing view instead of making another; on_activate sets it
// before the main loop can deliver this signal.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) { return static_cast<Anchor*>(data)->view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

void on_activate(GtkApplication* application, gpointer data) {
  auto* anchor = static_cast<Anchor*>(data);
  if (anchor->automation) {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), anchor);
  }
  // The automation property can be set only at construction, hence g_object_new; WebKit expects
  // the view given to a session to have it.
  anchor->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "is-controlled-by-automation", anchor->automation ? TRUE : FALSE, nullptr));
  GtkWidget* window = gtk_application_window_new(application);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(anchor->view));
  webkit_web_view_load_html(anchor->view, kPage, "https://anchor.invalid/");
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
  Anchor anchor;
  // Compacts argv in place, since GApplication would reject the unknown option: {prog,
  // --automation, --x} becomes {prog, --x} with kept = 2.
  int kept = 1;
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], "--automation") == 0) anchor.automation = true;
    else argv[kept++] = argv[index];
  }
  // Non-unique, so each launch activates in its own process rather than in one already running.
  GtkApplication* application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), &anchor);
  const int status = g_application_run(G_APPLICATION(application), kept, argv);
  g_object_unref(application);
  return status;
}
