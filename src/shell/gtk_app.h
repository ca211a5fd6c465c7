// The application with a real window system: GTK 4 windows, each holding a
// WebKitGTK 6.0 web view, the menu bar, custom URI schemes, native dialogs
// and the IPC bridge. GTK and WebKit headers stay in the gtk_*.cpp files.
//
// The page's side of the bridge, present in the top frame of every window:
//   window.__corvandel.invoke(cmd, args)    → Promise of the result; rejects with the failure text
//   new window.__corvandel.Channel(onmessage) passed inside args; serialises as {"__channel": N}
//   window.__corvandel.listen(event, handler) → Promise of a function that stops listening;
//                                             handler({event, id, payload})
//   window.__corvandel.unlisten(event, id)
// Calls travel through an isolated script world injected into top frames
// only, so frames (the preview among them) cannot reach the bridge; a call
// is checked against the permission table with the top page's origin.
#pragma once

#include <memory>

#include "core/base/util/error.h"
#include "src/shell/app.h"

namespace corvandel::shell {

struct GtkOptions {
  // Lets a WebDriver (WebKitWebDriver) control the windows' web views: only
  // for a test that starts the program for it. The driver reaches the
  // process through the inspector server it names in WEBKIT_INSPECTOR_SERVER
  // and gets the first open window's web view as its browsing context.
  bool automation = false;
};

class GtkApp {
 public:
  // Builds the application on the calling thread, which becomes its main
  // thread: checks the command tables and builds the menu (its failure
  // fails the build). Needs no display yet.
  [[nodiscard]] static Result<std::unique_ptr<GtkApp>> build(AppBuilder builder, Context context,
                                                             GtkOptions options = {});
  ~GtkApp();

  App& app();

  // Runs the event loop on the main thread until the application exits:
  // registers the URI schemes, the menu and its accelerators, opens the
  // start windows, runs the setup hook once, then handles events. The
  // exit event reaches `on_run_event` once. Returns the exit status; a
  // failed setup hook ends the loop and gives "Failed to setup app: " and
  // its error. After a restart request the executable has been started
  // again when this returns.
  [[nodiscard]] Result<int> run(RunEventHook on_run_event);

  class Impl;

 private:
  explicit GtkApp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvandel::shell
