// The shell commands that need a window system. Arguments and results:
//   "webview|set_zoom"       {"value": factor > 0}                       → null
//   "window|minimize"        {}                                          → null
//   "window|start_dragging"  {}                                          → null
//   "dialog|message"         {"message": text, "title"?: text, "kind"?: "info"|"warning"|"error",
//                             "okLabel"?: text, "cancelLabel"?: text}    → true when confirmed
//                            (with a cancel label the dialog has two buttons)
//   "dialog|open"            {"title"?: text, "directory"?: bool, "multiple"?: bool,
//                             "defaultPath"?: text, "filters"?: [{"name": text, "extensions": [text]}]}
//                            → null when cancelled, else a path, or a list of paths with "multiple"
// All act on the calling window.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "src/shell/command_args.h"
#include "src/shell/gobject_ptr.h"
#include "src/shell/gtk_window.h"

namespace corvandel::shell::gtk {
namespace {

// GTK 4.8 (Debian 12) has neither GtkAlertDialog nor GtkFileDialog; the
// older dialogs used instead are deprecated from GTK 4.10 on.
#define CORVANDEL_OLD_DIALOGS_BEGIN G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// Each BEGIN needs its END in the same function: the pair saves and restores the compiler's
// warning state, so a lost END would silence deprecation warnings in the code after it.
#define CORVANDEL_OLD_DIALOGS_END G_GNUC_END_IGNORE_DEPRECATIONS

// Fails for a window that is not a PageWindow or whose GTK window is gone. The window pointer must
// not be null, since the message reads its label. The result is borrowed, so the caller has to
// keep the WindowPtr while using it.
Outcome<PageWindow*> page_of(const WindowPtr& window) {
  auto* page = dynamic_cast<PageWindow*>(window.get());
  if (page == nullptr || page->gtk_window() == nullptr) return Failure("window " + window->label() + " is closed");
  return page;
}

// Runs `act` on the calling window's GTK window when it is still open.
template <class Act>
Outcome<void> with_page(const WindowPtr& window, Act act) {
  auto page = page_of(window);
  if (!page) return Failure(page.error());
  // The first star opens the Outcome, the second follows the pointer in it. The action runs before
  // with_page() returns, which is why callers can capture their locals by reference.
  act(**page);
  return {};
}

Result<double> read_zoom(const nlohmann::json& value) {
  double factor = TRY(util::read_json_value<double>(value));
  // Zero, negative numbers, infinity and NaN are refused here, before they reach WebKit. The
  // factor is relative to normal size: 1.5 shows the page at 150 percent.
  if (!std::isfinite(factor) || factor <= 0) return fail(util::json_invalid_value(value, "a positive zoom factor"));
  return factor;
}

// Extensions are written without a dot: show_open() turns "png" into the pattern "*.png", so
// ".png" would become "*..png" and miss ordinary names.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// Both keys are required, and the first one that is missing or of the wrong type fails the filter.
Result<FileFilter> read_filter(const nlohmann::json& value) {
  auto reader = TRY(util::ObjectReader::open(value, "a file filter"));
  FileFilter filter;
  filter.name = TRY(reader.required<std::string>("name"));
  filter.extensions = TRY(reader.required<std::vector<std::string>>("extensions"));
  return filter;
}

Result<std::vector<FileFilter>> read_filters(const nlohmann::json& value) {
  return util::read_json_array(value, read_filter);
}

// Only the message is required. Without a title none is set, without ok_label the button reads
// "OK", and without cancel_label there is no second button.
struct MessageDialog {
  std::string message;
  std::optional<std::string> title, kind, ok_label, cancel_label;
};

struct OpenDialog {
  std::optional<std::string> title, default_path;
  bool directory = false;
  bool multiple = false;
  std::vector<FileFilter> filters;
};

// An empty optional compares unequal to any text, so a missing kind ends at the info type, as does
// an unknown one. Case counts: "Error" gives info.
GtkMessageType message_type(const std::optional<std::string>& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// Returns as soon as the dialog is on screen; the answer follows from the response handler. The
// message is passed as an argument to "%s", so a text such as "50% done" is shown as it is and not
// read as a format.
void show_message(PageWindow& page, const MessageDialog& dialog_request, Responder answer) {
  CORVANDEL_OLD_DIALOGS_BEGIN
  GtkWidget* dialog = gtk_message_dialog_new(page.gtk_window(), GTK_DIALOG_MODAL, message_type(dialog_request.kind),
                                             GTK_BUTTONS_NONE, "%s", dialog_request.message.c_str());
  if (dialog_request.title) gtk_window_set_title(GTK_WINDOW(dialog), dialog_request.title->c_str());
  if (dialog_request.cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), dialog_request.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), dialog_request.ok_label.value_or("OK").c_str(), GTK_RESPONSE_OK);
  // Makes Enter confirm the dialog.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // The connection owns the heap copy of the responder and deletes it when the handler is
  // disconnected, which happens as the dialog is destroyed.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* shown, int response, gpointer data) {
        // Any response but OK answers false, so closing the dialog without pressing a button
        // counts as not confirmed.
        static_cast<Responder*>(data)->resolve_json(response == GTK_RESPONSE_OK ? "true" : "false");
        gtk_window_destroy(GTK_WINDOW(shown));
      }),
      new Responder(std::move(answer)), [](gpointer data, GClosure*) { delete static_cast<Responder*>(data); },
      GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
  CORVANDEL_OLD_DIALOGS_END
}

// With multiple the result is a list, even for one file or none; otherwise it is the first path,
// or null if there is no path.
nlohmann::json chosen_paths(GtkFileChooser* chooser, bool multiple) {
  CORVANDEL_OLD_DIALOGS_BEGIN
  auto files = GObjectPtr<GListModel>::adopt(gtk_file_chooser_get_files(chooser));
  CORVANDEL_OLD_DIALOGS_END
  nlohmann::json paths = nlohmann::json::array();
  for (guint i = 0; i < g_list_model_get_n_items(files.get()); ++i) {
    // The list model returns a new reference for each item, so it is adopted and dropped at the
    // end of the pass.
    auto file = GObjectPtr<GFile>::adopt(static_cast<GFile*>(g_list_model_get_item(files.get(), i)));
    // A file without a local path, such as one on some remote locations, yields null and is left
    // out of the result.
    if (GCharPtr path{g_file_get_path(file.get())}) paths.push_back(path.get());
  }
  if (multiple) return paths;
  return paths.empty() ? nlohmann::json() : paths.front();
}

// State of an open dialog until it answers. The dialog's signal connection owns this struct and
// the struct holds the dialog, a cycle that the response handler breaks by resetting the dialog
// member.
struct OpenRequest {
  Responder answer;
  bool multiple;
  // The reference the dialog was made with, held until it answers.
  GObjectPtr<GtkFileChooserNative> dialog;
};

// Like show_message(), it returns before the user has chosen. GTK does not keep a native chooser
// alive as it does a toplevel window, so the reference in OpenRequest is what keeps it until the
// response.
void show_open(PageWindow& page, const OpenDialog& dialog_request, Responder answer) {
  CORVANDEL_OLD_DIALOGS_BEGIN
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      dialog_request.title ? dialog_request.title->c_str() : nullptr, page.gtk_window(),
      dialog_request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, dialog_request.multiple);
  if (dialog_request.default_path) {
    auto folder = GObjectPtr<GFile>::adopt(g_file_new_for_path(dialog_request.default_path->c_str()));
    // The path is taken as a folder to start in, not as a file to preselect. No error is
    // requested, so a folder GTK refuses does not stop the dialog from opening.
    gtk_file_chooser_set_current_folder(chooser, folder.get(), nullptr);
  }
  for (const FileFilter& filter : dialog_request.filters) {
    auto gtk_filter = GObjectPtr<GtkFileFilter>::adopt(gtk_file_filter_new());
    gtk_file_filter_set_name(gtk_filter.get(), filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      // A file passes the filter when any of its patterns matches: "png" and "jpg" together show
      // both kinds.
      gtk_file_filter_add_pattern(gtk_filter.get(), ("*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter.get());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* shown, int response, gpointer data) {
        auto* request = static_cast<OpenRequest*>(data);
        // Starts as JSON null, which is the answer for every response other than accept. The paths
        // must be read before the dialog reference is dropped below.
        nlohmann::json result;
        if (response == GTK_RESPONSE_ACCEPT) result = chosen_paths(GTK_FILE_CHOOSER(shown), request->multiple);
        request->answer.resolve(result);
        // The emission holds the dialog until it returns; the request goes
        // with the dialog's handlers after that.
        request->dialog.reset();
      }),
      new OpenRequest{std::move(answer), dialog_request.multiple, GObjectPtr<GtkFileChooserNative>::adopt(dialog)},
      [](gpointer data, GClosure*) { delete static_cast<OpenRequest*>(data); }, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  CORVANDEL_OLD_DIALOGS_END
}

void begin_move(GtkWindow* window) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  // Without a toplevel surface, or below without a pointer device, the move is silently skipped
  // and the command does not fail.
  if (surface == nullptr || !GDK_IS_TOPLEVEL(surface)) return;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_surface_get_display(surface)));
  if (pointer == nullptr) return;
  double x = 0;
  double y = 0;
  // The call carries no mouse event, so the position is read from the pointer now, relative to the
  // surface. The move is started as a primary-button drag, so the page should call while that
  // button is down.
  gdk_surface_get_device_position(surface, pointer, &x, &y, nullptr);
  gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), pointer, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

}  // namespace

// Adds the zoom, minimize and drag commands always, the dialog commands only with the dialogs
// plugin. The entries in params() are in the same order as the handler's parameters, so the two
// lists must be changed together.
void add_window_commands(App& shell_app, CommandTable& table) {
  add_sync(table, std::string(shell_command::kWebviewSetZoom), params(calling_window(), arg("value", read_zoom)),
           [](const WindowPtr& window, double factor) {
             return with_page(window, [&](PageWindow& page) { webkit_web_view_set_zoom_level(page.web_view(), factor); });
           });
  add_sync(table, std::string(shell_command::kWindowMinimize), params(calling_window()),
           [](const WindowPtr& window) {
             return with_page(window, [](PageWindow& page) { gtk_window_minimize(page.gtk_window()); });
           });
  add_sync(table, std::string(shell_command::kWindowStartDragging), params(calling_window()),
           [](const WindowPtr& window) {
             return with_page(window, [](PageWindow& page) { begin_move(page.gtk_window()); });
           });
  if (!shell_app.has_plugin(Plugin::Dialogs)) return;
  add_sync(table, std::string(shell_command::kDialogMessage),
           params(calling_window(), responder(), arg<std::string>("message"), optional_arg<std::string>("title"),
                  optional_arg<std::string>("kind"), optional_arg<std::string>("okLabel"),
                  optional_arg<std::string>("cancelLabel")),
           [](const WindowPtr& window, const Responder& answer, std::string message, std::optional<std::string> title,
              std::optional<std::string> kind, std::optional<std::string> ok_label,
              std::optional<std::string> cancel_label) {
             // show_message() takes its own copy of the responder, because the user answers long
             // after this handler has returned.
             auto shown = with_page(window, [&](PageWindow& page) {
               show_message(page, MessageDialog{message, title, kind, ok_label, cancel_label}, answer);
             });
             // On failure no dialog was shown and no handler will answer, so the call is rejected
             // here. When it was shown, this must stay silent to avoid a second answer.
             if (!shown) answer.reject(shown.error());
           });
  add_sync(table, std::string(shell_command::kDialogOpen),
           params(calling_window(), responder(), optional_arg<std::string>("title"),
                  optional_arg<bool>("directory"), optional_arg<bool>("multiple"),
                  optional_path_arg("defaultPath"), optional_arg("filters", read_filters)),
           [](const WindowPtr& window, const Responder& answer, std::optional<std::string> title,
              std::optional<bool> directory, std::optional<bool> multiple, std::optional<std::string> default_path,
              std::optional<std::vector<FileFilter>> filters) {
             // Missing options turn into false or an empty filter list: a call with only
             // "directory": true picks one folder and answers with a single path.
             OpenDialog dialog_request{title, default_path, directory.value_or(false), multiple.value_or(false),
                             filters.value_or(std::vector<FileFilter>{})};
             auto shown = with_page(window, [&](PageWindow& page) { show_open(page, dialog_request, answer); });
             if (!shown) answer.reject(shown.error());
           });
}

}  // namespace corvandel::shell::gtk
