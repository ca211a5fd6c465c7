/*
 * Turns one static table of rows into the menu bar, and a chosen item's id back into the payload
 * for a window. build_menu walks the table to create the items; on_menu_event looks the id up in
 * the same table, picks a target window, and either quits or closes directly or emits
 * "menu-action". The WindowGuards in the app state decides between the two, and on_window_event
 * and install keep it in step with focus, destruction and page loads. Without that state, windows
 * count as unguarded.
 */
#include "src/menu/menu.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "src/menu/menu_internal.h"
#include "src/shell/menu.h"

namespace corvandel::menu {
namespace {

using Kind = Entry::Kind;
using shell::StandardItem;

// The arguments follow the reading order of the table, while Entry starts with kind and value, so
// the initialiser reorders them. The fields are views: the text passed in must outlive the entry,
// as string literals do.
Entry key(std::string_view label, std::string_view id, std::string_view accelerator, std::string_view value) {
  return Entry{Kind::Key, value, id, label, accelerator};
}
Entry command(std::string_view label, std::string_view id, std::string_view accelerator, std::string_view value) {
  return Entry{Kind::Command, value, id, label, accelerator};
}
// Relies on Separator being the default kind of an Entry.
Entry separator() { return Entry{}; }
Entry platform(StandardItem item) { return Entry{Kind::Platform, {}, {}, {}, {}, item}; }

// The two ids that on_menu_event treats specially; the table uses the same constants, so the
// comparison there cannot drift from the items.
constexpr std::string_view kQuitId = "corvandel.quit";
constexpr std::string_view kCloseWindowId = "corvandel.closeWindow";

// The six submenus in order.
const std::vector<SubmenuRow>& menu_table() {
  // Built on the first call and kept until exit, so the returned reference stays valid for both
  // build_menu and payload_for.
  static const std::vector<SubmenuRow> table = {
      {"Corvandel",
       {platform(StandardItem::About), key("Settings…", "corvandel.settings", "CmdOrCtrl+Comma", "cmd-,"), separator(),
        platform(StandardItem::Services), separator(), platform(StandardItem::Hide),
        platform(StandardItem::HideOthers), platform(StandardItem::ShowAll), separator(),
        command("Quit Corvandel", kQuitId, "CmdOrCtrl+KeyQ", "app.quit")}},
      {"File",
       {key("New Chat", "corvandel.newChat", "CmdOrCtrl+KeyN", "cmd-n"), separator(),
        key("Save", "corvandel.save", "CmdOrCtrl+KeyS", "cmd-s"), separator(),
        key("Close Tab", "corvandel.closeTab", "CmdOrCtrl+KeyW", "cmd-w"),
        key("Close Window", kCloseWindowId, "CmdOrCtrl+Shift+KeyW", "cmd-shift-w")}},
      {"Edit",
       {platform(StandardItem::Undo), platform(StandardItem::Redo), separator(), platform(StandardItem::Cut),
        platform(StandardItem::Copy), platform(StandardItem::Paste),
        key("Select All", "corvandel.selectAll", "CmdOrCtrl+KeyA", "cmd-a")}},
      {"View",
       {key("Go to File", "corvandel.goToFile", "CmdOrCtrl+KeyP", "cmd-p"),
        key("Toggle Sidebar", "corvandel.toggleSidebar", "CmdOrCtrl+KeyB", "cmd-b"), separator(),
        key("Zoom In", "corvandel.zoomIn", "CmdOrCtrl+Equal", "cmd-="),
        key("Zoom Out", "corvandel.zoomOut", "CmdOrCtrl+Minus", "cmd--"),
        key("Reset Zoom", "corvandel.resetZoom", "CmdOrCtrl+Digit0", "cmd-0"), separator(),
        platform(StandardItem::FullScreen)}},
      {"Window", {platform(StandardItem::Minimize), platform(StandardItem::Maximize)}},
      {"Help", {command("Keyboard Shortcuts", "corvandel.shortcuts", "CmdOrCtrl+Shift+Slash", "help.shortcuts")}},
  };
  return table;
}

// Fails for an accelerator the window system cannot bind.
Result<shell::MenuItem> build_entry(const Entry& entry) {
  switch (entry.kind) {
    case Kind::Key:
    case Kind::Command:
      // Only the failure matters here: the converted accelerator is dropped and the item receives
      // the original text. The context names the row, for example "menu item corvandel.save".
      TRY_CONTEXT(shell::gtk_accelerator(entry.accelerator), "menu item " + std::string(entry.id));
      return shell::MenuItem::action(std::string(entry.id), std::string(entry.label), std::string(entry.accelerator));
    case Kind::Separator: return shell::MenuItem::separator();
    case Kind::Platform: return shell::MenuItem::standard_item(entry.platform);
  }
  // The switch covers every Kind, so only a value outside the enum gets here.
  return shell::MenuItem::separator();
}

// Main thread. The focused window, else the last focused one that still
// exists, else the only window; none otherwise.
shell::WindowPtr target_window(shell::App& app) {
  std::vector<shell::WindowPtr> windows = app.windows().list();
  for (const shell::WindowPtr& window : windows) {
    if (window->has_focus()) return window;
  }
  // The remembered label may belong to a window that no longer exists, so it is looked up again
  // and a miss falls through to the last rule.
  if (auto guards = app.state<WindowGuards>()) {
    if (std::optional<std::string> label = guards->last_focused()) {
      if (shell::WindowPtr remembered = app.window(*label)) return remembered;
    }
  }
  // With several windows and no focus to go by, no window is picked rather than an arbitrary one.
  if (windows.size() == 1) return windows.front();
  return nullptr;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const MenuPayload& payload) {
  // Starting from an object makes an empty payload serialise as {} instead of null. Choosing Save
  // gives {"key": "cmd-s"}.
  out = nlohmann::ordered_json::object();
  if (payload.key) out["key"] = *payload.key;
  if (payload.command) out["command"] = *payload.command;
}

std::optional<MenuPayload> payload_for(std::string_view item_id) {
  for (const SubmenuRow& submenu : menu_table()) {
    for (const Entry& entry : submenu.entries) {
      // Separators and platform items have an empty id, so an empty item_id would match them; the
      // kind test keeps them from producing a payload.
      if (entry.id != item_id || (entry.kind != Kind::Key && entry.kind != Kind::Command)) continue;
      MenuPayload payload;
      (entry.kind == Kind::Key ? payload.key : payload.command) = std::string(entry.value);
      return payload;
    }
  }
  return std::nullopt;
}

// The set's transparent comparator allows the lookup with a string_view, without building a
// string.
bool WindowGuards::is_guarded(std::string_view label) const {
  std::lock_guard lock(guarded_mutex_);
  return guarded_.count(label) != 0;
}

// Guards are not counted: enabling twice and disabling once leaves the window unguarded, and
// disabling an unknown label does nothing.
void WindowGuards::set(const std::string& label, bool enabled) {
  std::lock_guard lock(guarded_mutex_);
  if (enabled) {
    guarded_.insert(label);
  } else {
    guarded_.erase(label);
  }
}

// Returns a copy, so the caller can use the label after the lock is released.
std::optional<std::string> WindowGuards::last_focused() const {
  std::lock_guard lock(focus_mutex_);
  return last_focused_;
}

void WindowGuards::focused(const std::string& label) {
  std::lock_guard lock(focus_mutex_);
  last_focused_ = label;
}

void WindowGuards::destroyed(const std::string& label) {
  set(label, false);
  // The call above has already released guarded_mutex_, so the two locks are never held together.
  std::lock_guard lock(focus_mutex_);
  // Another window may have gained focus before this one was destroyed; its label must survive.
  if (last_focused_ == label) last_focused_.reset();
}

// The first entry that fails ends the whole build, so the caller gets a complete menu or an error.
Result<shell::Menu> build_menu(shell::App&) {
  // The about item shows the application's product name and version, which
  // the window system takes from the application itself.
  shell::Menu menu;
  for (const SubmenuRow& row : menu_table()) {
    shell::Submenu submenu{std::string(row.title), {}};
    for (const Entry& entry : row.entries) submenu.items.push_back(TRY(build_entry(entry)));
    menu.submenus.push_back(std::move(submenu));
  }
  return menu;
}

void on_menu_event(shell::App& app, const std::string& item_id) {
  std::optional<MenuPayload> payload = payload_for(item_id);
  // Ids without a payload, such as those of platform items, need no handling here.
  if (!payload) return;
  shell::WindowPtr target = target_window(app);
  if (!target) {
    // With no window there is no guard to respect and nobody to ask, so quitting goes ahead; other
    // choices are dropped.
    if (item_id == kQuitId) app.exit(0);
    return;
  }
  auto guards = app.state<WindowGuards>();
  bool guarded = guards && guards->is_guarded(target->label());
  // An unguarded target quits at once. A guarded one falls through to the emit below, so its front
  // end receives command "app.quit" and can ask the user.
  if (item_id == kQuitId && !guarded) {
    app.exit(0);
    return;
  }
  // Same split as for quitting: a guarded window receives key "cmd-shift-w" instead. A failed
  // close is only logged and is not forwarded.
  if (item_id == kCloseWindowId && !guarded) {
    if (auto closed = target->close(); !closed) {
      app.log("Could not close " + target->label() + ": " + closed.error().full_message());
    }
    return;
  }
  if (!app.emit_to(target->label(), "menu-action", nlohmann::ordered_json(*payload))) {
    app.log("Could not forward menu action to " + target->label() + ": the window is gone");
  }
}

void on_window_event(shell::App& app, shell::WindowEvent& event) {
  auto guards = app.state<WindowGuards>();
  if (!guards) return;
  const std::string& label = event.window()->label();
  switch (event.kind()) {
    case shell::WindowEventKind::CloseRequested:
      // Returning without prevent_close lets the window close as usual.
      if (!guards->is_guarded(label)) return;
      event.prevent_close();
      if (!app.emit_to(label, "close-requested", nlohmann::ordered_json(nullptr))) {
        app.log("Could not ask " + label + " to confirm closing: the window is gone");
      }
      return;
    case shell::WindowEventKind::Destroyed: guards->destroyed(label); return;
    case shell::WindowEventKind::Focused: guards->focused(label); return;
    case shell::WindowEventKind::Unfocused: return;
  }
}

void install(shell::App& app, const shell::WindowPtr& window, shell::PageLoadPhase phase) {
  // Only the start of a load clears the guard. Clearing it in a later phase too could drop a guard
  // the new page has set meanwhile.
  if (phase != shell::PageLoadPhase::Started) return;
  if (auto guards = app.state<WindowGuards>()) guards->set(window->label(), false);
}

}  // namespace corvandel::menu
