// Opens a real window (under xvfb-run) whose test page calls commands
// through the bridge, and checks what came back: answers, argument errors,
// refusals, a channel, an event, and that preview pages (in a frame or as
// the top page) cannot reach the commands; what the page stores lands in
// the application's private web view folders. Exits 0 when all held; a
// page that never finishes is left to CTest's timeout.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "core/base/util/paths.h"
#include "src/shell/command_args.h"
#include "src/shell/gobject_ptr.h"
#include "src/shell/gtk_app.h"

namespace shell = corvandel::shell;
using nlohmann::json;

namespace {

// The script awaits one step after another. Its message listener is in place before the first
// await, so a frame report that comes early waits in the promise. The arrays got, events and menu
// are put into results by reference, so whatever arrives before stage_one is sent still counts.
// Both listeners are registered before the command that triggers their event. When a step throws,
// stage_one gets only the error and the page does not move on, so finish is not reached from
// there.
constexpr const char* kAppPage = R"HTML(<!doctype html>
<html><body>
<iframe src="corvandel-preview://x/frame.html"></iframe>
<script>
const ipc = window.__corvandel;
const frameReport = new Promise((resolve) => {
  window.addEventListener('message', (event) => resolve(JSON.parse(event.data)));
});
(async () => {
  const results = {};
  results.echo = await ipc.invoke('echo_text', { text: 'ab' });
  try { await ipc.invoke('echo_text', {}); } catch (error) { results.missing = error; }
  try { await ipc.invoke('not_permitted', {}); } catch (error) { results.refused = error; }
  const got = [];
  const done = await ipc.invoke('count_to', { n: 5, onEvent: new ipc.Channel((m) => got.push(m)) });
  results.channel = { done, got };
  const events = [];
  await ipc.listen('test-event', (event) => events.push(event.payload));
  await ipc.invoke('emit_back', {});
  results.events = events;
  const menu = [];
  await ipc.listen('menu-action', (event) => menu.push(event.payload));
  results.accelerators = await ipc.invoke('press_save', {});
  results.menu = menu;
  const response = await fetch('corvandel-app://localhost/status');
  results.scheme = { status: response.status, header: response.headers.get('X-Check'), body: await response.text() };
  results.frame = await frameReport;
  results.stored = await new Promise((resolve) => {
    const open = indexedDB.open('check', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('kv');
    open.onerror = () => resolve(String(open.error));
    open.onsuccess = () => {
      const write = open.result.transaction('kv', 'readwrite');
      write.objectStore('kv').put('kept', 'key');
      write.oncomplete = () => resolve('kept');
      write.onerror = () => resolve(String(write.error));
    };
  });
  await ipc.invoke('stage_one', { results });
  location.href = 'corvandel-preview://x/top.html';
})().catch((error) => ipc.invoke('stage_one', { results: { error: String(error) } }));
</script>
</body></html>)HTML";

// A preview page in a frame: no bridge, no API, and the parent's document
// is out of reach.
constexpr const char* kFramePage = R"HTML(<!doctype html>
<html><body><script>
const report = { webkit: typeof window.webkit, api: typeof window.__corvandel };
try {
  parent.document.dispatchEvent(new CustomEvent('corvandel:call',
    { detail: '{"id":99,"cmd":"stage_one","args":{"results":{"hijack":"parent"}}}' }));
  report.parentDocument = 'reachable';
} catch (error) {
  report.parentDocument = 'blocked';
}
document.dispatchEvent(new CustomEvent('corvandel:call',
  { detail: '{"id":98,"cmd":"stage_one","args":{"results":{"hijack":"frame"}}}' }));
parent.postMessage(JSON.stringify(report), '*');
</script></body></html>)HTML";

// A preview page as the window's top page: it has the API, but its calls
// are refused for its origin.
constexpr const char* kPreviewTopPage = R"HTML(<!doctype html>
<html><body><script>
window.__corvandel.invoke('echo_text', { text: 'x' })
  .then((result) => 'allowed: ' + result, (error) => 'refused: ' + error)
  .then((outcome) => { location.href = 'corvandel-app://localhost/done.html#' + encodeURIComponent(outcome); });
</script></body></html>)HTML";

// The outcome travels in the URL fragment because the preview page's script state ends with its
// navigation; slice(1) drops the leading "#". This page is back on the application's origin, where
// finish is granted.
constexpr const char* kDonePage = R"HTML(<!doctype html>
<html><body><script>
window.__corvandel.invoke('finish', { previewTop: decodeURIComponent(location.hash.slice(1)) });
</script></body></html>)HTML";

shell::SchemeResponse page(const char* html) {
  return shell::SchemeResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, html};
}

// Answers by exact path, and an unknown path gets a 404 rather than a page.
shell::SchemeResponse serve_app(const shell::SchemeRequest& request) {
  if (request.path == "/index.html") return page(kAppPage);
  if (request.path == "/done.html") return page(kDonePage);
  // Status 418 and the extra header cannot be mistaken for defaults, so the page sees whether both
  // pass through the scheme unchanged.
  if (request.path == "/status") return shell::SchemeResponse{418, {{"Content-Type", "text/plain"}, {"X-Check", "yes"}}, "teapot"};
  return shell::SchemeResponse{404, {{"Content-Type", "text/plain"}}, "not found"};
}

shell::SchemeResponse serve_preview(const shell::SchemeRequest& request) {
  if (request.path == "/frame.html") return page(kFramePage);
  if (request.path == "/top.html") return page(kPreviewTopPage);
  return shell::SchemeResponse{404, {{"Content-Type", "text/plain"}}, "not found"};
}

// What the command handlers and the page load callback record during the run. They hold it by
// reference, so main declares it before the builder and the application, and it is destroyed after
// them.
struct Check {
  json stage_one;
  int pages_loaded = 0;
  // Must end at exactly 1: a call smuggled in by the preview frame would raise it, even if the
  // results were overwritten again later.
  int stage_one_calls = 0;
  // Taken when main creates the Check, before the application is built, so the time to the first
  // answer includes the start of the application.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Negative until echo_text has run once.
  double first_answer_ms = -1;
};

// The JSON library reads a braced list of pairs that each start with a string as an object, and
// other lists as arrays. So {{"hello", "page"}} is one object, and the further braces around it
// make the array of one event that the page collects. The channel entry follows from n = 5:
// messages 0 to 4, then the answer 5.
json expected_stage_one() {
  return {
      {"echo", "abab"},
      {"missing", "invalid args `text` for command `echo_text`: missing required key"},
      {"refused", "Command not_permitted not allowed by ACL"},
      {"channel", {{"done", 5}, {"got", {0, 1, 2, 3, 4}}}},
      {"events", {{{"hello", "page"}}}},
      {"accelerators", {"<Control>s"}},
      {"menu", {{{"key", "cmd-s"}}}},
      {"scheme", {{"status", 418}, {"header", "yes"}, {"body", "teapot"}}},
      {"frame", {{"webkit", "undefined"}, {"api", "undefined"}, {"parentDocument", "blocked"}}},
      {"stored", "kept"},
  };
}

// Each params list describes the handler's parameters in the same order, so the two must be
// changed together. Handlers that capture check need it to outlive the table and the application
// that takes it over.
shell::CommandTable commands(Check& check) {
  shell::CommandTable table;
  shell::add_sync(table, "echo_text", shell::params(shell::arg<std::string>("text")), [&check](std::string text) {
    // Later calls must not move the time, so it is set only while it is still negative.
    if (check.first_answer_ms < 0) {
      check.first_answer_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - check.started).count();
    }
    return text + text;
  });
  shell::add_async(table, "count_to", shell::params(shell::arg<std::uint32_t>("n"), shell::channel("onEvent")),
                   [](std::uint32_t n, const shell::Channel& events) {
                     // For n = 5 this sends 0, 1, 2, 3, 4 and then answers 5; for n = 0 it sends
                     // nothing and answers 0.
                     for (std::uint32_t i = 0; i < n; ++i) events.send(json(i));
                     return n;
                   });
  shell::add_sync(table, "emit_back", shell::params(shell::app(), shell::calling_window()),
                  [](shell::App& app, const shell::WindowPtr& window) {
                    // The event goes to the label of the window that called, so the handler needs
                    // no fixed window name.
                    app.emit_to(window->label(), "test-event", json{{"hello", "page"}});
                  });
  // Chooses File > Save as the menu would, and tells the accelerators bound to it.
  shell::add_sync(table, "press_save", shell::params(), [] {
    // The running GtkApplication is fetched from GLib as the process default, as this handler
    // takes no parameters.
    GApplication* application = g_application_get_default();
    // GTK binds accelerators to an action together with its target, so the lookup has to name the
    // "menu" action and the item's id as its string target. GTK hands over ownership of the
    // returned array, which the smart pointer keeps.
    shell::GStrvPtr keys(
        gtk_application_get_accels_for_action(GTK_APPLICATION(application), "app.menu('corvandel.save')"));
    json bound = json::array();
    // The array ends with a null pointer, and push_back copies each string, so the answer does not
    // depend on the array once it is freed.
    for (gchar** key = keys.get(); *key != nullptr; ++key) bound.push_back(*key);
    // The application is itself the action group, so the name goes without the "app." prefix here.
    // The new variant is floating and is taken over by the activation. The choice then reaches
    // on_menu_event, which emits "menu-action" to the page.
    g_action_group_activate_action(G_ACTION_GROUP(application), "menu", g_variant_new_string("corvandel.save"));
    return bound;
  });
  // The last call's results win, and the count tells whether there was more than one.
  shell::add_sync(table, "stage_one", shell::params(shell::arg<json>("results")), [&check](json results) {
    check.stage_one = std::move(results);
    ++check.stage_one_calls;
  });
  // Gives the verdict on everything the pages reported. The JSON comparison is deep and exact, so
  // a missing, extra or differing entry in the results fails the run.
  shell::add_sync(table, "finish", shell::params(shell::app(), shell::arg<std::string>("previewTop")),
                  [&check](shell::App& app, const std::string& preview_top) {
                    // index.html, top.html; done.html is still loading.
                    bool ok = check.stage_one == expected_stage_one() && check.stage_one_calls == 1 &&
                              preview_top == "refused: Command echo_text not allowed by ACL" &&
                              check.pages_loaded >= 2;
                    // Printed whether or not the check held, so a failed run shows what actually
                    // came back.
                    std::cout << "stage one (" << check.stage_one_calls << " call): " << check.stage_one.dump() << "\n"
                              << "pages loaded: " << check.pages_loaded << "\n"
                              << "preview page as top page: " << preview_top << "\n"
                              << "first answered command after " << check.first_answer_ms << " ms\n";
                    // The code passed here is what main looks at as the status of the run.
                    app.exit(ok ? 0 : 1);
                  });
  return table;
}

// Used both for the application's info and for the folder main clears and inspects; the two have
// to agree or main would look in the wrong place.
constexpr const char* kIdentifier = "dev.corvandel.shell-check";

// The web view's folders are the user's alone, and its database is in them.
bool webview_data_private(const std::filesystem::path& webview) {
  bool ok = true;
  for (const std::filesystem::path& folder : {webview, webview / "data", webview / "cache"}) {
    struct stat st;
    // lstat looks at a link itself and not at its target, so a link to a private folder does not
    // pass as one. A folder that cannot be read counts as mode 0 and fails too. The mask drops the
    // file type but keeps the setuid, setgid and sticky bits, so these must be clear as well.
    unsigned mode = ::lstat(folder.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    std::cout << folder.string() << " mode " << std::oct << mode << std::dec << "\n";
    ok = ok && mode == 0700;
  }
  bool database = false;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty walk instead of an
  // exception, and the database then counts as not found.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(webview / "data", ec)) {
    // The file in which WebKitGTK keeps a page's IndexedDB, which the application page filled with
    // 'kept'. It lies somewhere below the data folder, hence the recursive walk.
    database = database || entry.path().filename() == "IndexedDB.sqlite3";
  }
  std::cout << "page database under " << (webview / "data").string() << ": " << (database ? "yes" : "no") << "\n";
  return ok && database;
}

// One window labelled "main" that opens on the application page; the grants and the menu event
// name it by that label.
shell::Context context() {
  shell::Context context;
  context.info = shell::AppInfo{kIdentifier, "Corvandel", "0.10.2"};
  shell::WindowConfig main_window;
  main_window.label = "main";
  main_window.title = "Corvandel";
  main_window.url = "corvandel-app://localhost/index.html";
  main_window.width = 800;
  main_window.height = 600;
  main_window.background = shell::Rgba{0, 0, 0, 255};
  main_window.create_at_start = true;
  context.windows.push_back(main_window);
  // The preview scheme's origin is not listed, and kPreviewTopPage expects its call to be refused
  // for that.
  context.permissions.local_origin("corvandel-app://localhost");
  // "not_permitted" is left out on purpose of the test: the page calls it and expects the refusal.
  // A new command the page is to call needs its name here as well as in the table.
  for (const char* key : {"echo_text", "count_to", "emit_back", "press_save", "stage_one", "finish", "event|listen"}) {
    context.permissions.allow(key, shell::Grant{{"main"}, {}, true, {}});
  }
  return context;
}

}  // namespace

int main() {
  // Left by an earlier run in the build folder: the run must make its own.
  const std::filesystem::path webview = corvandel::util::app_data_dir(kIdentifier) / "webview";
  // A missing folder is no error here, so a first run passes as well.
  std::filesystem::remove_all(webview);
  Check check;
  shell::AppBuilder builder;
  builder.register_uri_scheme("corvandel-app", serve_app, shell::SchemeOptions{true, true})
      .register_uri_scheme("corvandel-preview", serve_preview)
      .menu([](shell::App&) -> corvandel::Result<shell::Menu> {
        // The id "corvandel.save" ties the parts together: it is the action target used by
        // press_save and the id that on_menu_event compares. "CmdOrCtrl+KeyS" is expected back
        // from GTK as "<Control>s".
        return shell::Menu{{shell::Submenu{
            "File",
            {shell::MenuItem::action("corvandel.save", "Save", "CmdOrCtrl+KeyS"), shell::MenuItem::separator(),
             shell::MenuItem::standard_item(shell::StandardItem::Copy)}}}};
      })
      .on_menu_event([](shell::App& app, const std::string& id) {
        if (id == "corvandel.save") app.emit_to("main", "menu-action", json{{"key", "cmd-s"}});
      })
      .on_page_load([&check](shell::App&, const shell::WindowPtr&, shell::PageLoadPhase phase) {
        // A load reports more than one phase, so counting just Finished gives one per page.
        if (phase == shell::PageLoadPhase::Finished) ++check.pages_loaded;
      })
      .invoke_handler(commands(check));
  auto app = shell::GtkApp::build(std::move(builder), context());
  if (!app) {
    std::cerr << "build failed: " << app.error().full_message() << "\n";
    return 1;
  }
  auto status = (*app)->run(nullptr);
  if (!status) {
    std::cerr << status.error().full_message() << "\n";
    return 1;
  }
  // The folders are inspected after the run, when the web view has had the chance to create and
  // fill them. After a failed run they are not looked at, and the exit code is 1 anyway.
  return *status == 0 && webview_data_private(webview) ? 0 : 1;
}
