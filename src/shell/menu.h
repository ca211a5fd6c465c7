// The application's menu bar as data: submenus of items, each item with the
// id its menu events carry and an accelerator in the shell's syntax
// ("CmdOrCtrl+Shift+KeyW"). The window system turns it into its own menu.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::shell {

// Items the window system labels and handles itself. On Linux, Services,
// Hide, Hide Others and Show All have no counterpart and are left out;
// About shows the product name and version.
enum class StandardItem {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  FullScreen,
  Minimize,
  Maximize,
};

struct MenuItem {
  enum class Kind { Action, Separator, Standard };

  Kind kind = Kind::Separator;
  // Action items: the id that menu events carry, the label and the
  // accelerator (empty: none).
  std::string id;
  std::string label;
  std::string accelerator;
  StandardItem standard = StandardItem::About;

  static MenuItem action(std::string id, std::string label, std::string accelerator);
  static MenuItem separator();
  static MenuItem standard_item(StandardItem item);
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

struct Menu {
  std::vector<Submenu> submenus;
};

// The accelerator in GTK's syntax: "CmdOrCtrl+Shift+KeyW" gives
// "<Control><Shift>w", "CmdOrCtrl+Comma" gives "<Control>comma". Fails with
// "unknown accelerator key `…` in `…`" or "accelerator `…` has no key".
[[nodiscard]] Result<std::string> gtk_accelerator(std::string_view accelerator);

}  // namespace corvandel::shell
