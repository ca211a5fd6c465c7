// The menu bar, menu choices turned into "menu-action" events for the window
// they concern, and close guards: a window's front end may hold back its
// closing (and quitting through the menu) until the user has confirmed.
//
// Confirmation with the front end: it sets its guard with set_close_guard
// while closing would lose work; on "close-requested", or "menu-action" with
// key "cmd-shift-w" or command "app.quit", it asks the user and on consent
// calls close_window_confirmed or quit_app. A page that starts loading
// loses its guard.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "src/shell/app.h"

namespace corvandel::menu {

// One row of a submenu. Key and command items send their value to the
// front end as "key" or "command"; platform items are the window system's.
struct Entry {
  enum class Kind { Key, Command, Separator, Platform };
  Kind kind = Kind::Separator;
  std::string_view value;
  std::string_view id;
  std::string_view label;
  std::string_view accelerator;
  shell::StandardItem platform = shell::StandardItem::About;
};

struct SubmenuRow {
  std::string_view title;
  std::vector<Entry> entries;
};

// The payload of "menu-action" for a key or command item: exactly one of
// "key" and "command".
struct MenuPayload {
  std::optional<std::string> key;
  std::optional<std::string> command;
  bool operator==(const MenuPayload&) const = default;
};
void to_json(nlohmann::ordered_json& out, const MenuPayload& payload);

// Guarded windows and the window that last gained focus; each behind its
// own lock, never both held at once.
class WindowGuards {
 public:
  bool is_guarded(std::string_view label) const;
  void set(const std::string& label, bool enabled);
  std::optional<std::string> last_focused() const;

  // Window-event bookkeeping.
  void focused(const std::string& label);
  void destroyed(const std::string& label);

 private:
  mutable std::mutex guarded_mutex_;
  std::set<std::string, std::less<>> guarded_;
  mutable std::mutex focus_mutex_;
  std::optional<std::string> last_focused_;
};

[[nodiscard]] Result<shell::Menu> build_menu(shell::App& app);

// Main-thread hooks for the application builder.
void on_menu_event(shell::App& app, const std::string& item_id);
void on_window_event(shell::App& app, shell::WindowEvent& event);
// Page-load hook: a page that starts loading loses its window's guard.
void install(shell::App& app, const shell::WindowPtr& window, shell::PageLoadPhase phase);

// quit_app, set_close_guard {enabled}, close_window_confirmed.
void register_menu_commands(shell::CommandTable& table);

}  // namespace corvandel::menu
