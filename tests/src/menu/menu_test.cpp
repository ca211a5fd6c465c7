// Menus, menu events and close guards in the assembled application, with
// headless windows (which never report focus themselves).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/menu/menu.h"
#include "src/menu/menu_internal.h"
#include "tests/src/entry/desktop_fixture.h"

namespace corvandel::menu {
namespace {

using entry::testing::Desktop;
using nlohmann::json;

// The events among the lines, as (window, event, payload).
std::vector<json> events_of(const std::vector<json>& lines) {
  std::vector<json> events;
  for (const json& line : lines) {
    if (line.contains("event")) events.push_back({line["window"], line["event"], line["payload"]});
  }
  return events;
}

void send_window_event(shell::App& app, shell::WindowEventKind kind, const std::string& label) {
  shell::WindowEvent event(kind, app.window(label));
  app.handle_window_event(event);
}

TEST(Menu, ItemsSendTheirKeyOrCommandAndNothingElse) {
  struct Case {
    std::string id;
    std::optional<json> payload;
  };
  const std::vector<Case> cases = {
      {"corvandel.save", json{{"key", "cmd-s"}}},
      {"corvandel.quit", json{{"command", "app.quit"}}},
      {"corvandel.zoomIn", json{{"key", "cmd-="}}},
      {"corvandel.settings", json{{"key", "cmd-,"}}},
      {"corvandel.shortcuts", json{{"command", "help.shortcuts"}}},
      {"corvandel.Save", std::nullopt},
      {"corvandel.save ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<MenuPayload> payload = payload_for(c.id);
    ASSERT_EQ(payload.has_value(), c.payload.has_value()) << c.id;
    if (payload) {
      EXPECT_EQ(json(nlohmann::ordered_json(*payload)), *c.payload) << c.id;
    }
  }
}

TEST(Menu, TheBarHasSixSubmenusAndThirteenItemsWithAccelerators) {
  Desktop desktop;
  ASSERT_EQ(desktop.start(), std::nullopt);
  auto menu = build_menu(desktop.app());
  ASSERT_TRUE(menu);
  std::vector<std::string> titles, ids;
  for (const auto& submenu : menu->submenus) {
    titles.push_back(submenu.title);
    for (const auto& item : submenu.items) {
      if (item.kind == shell::MenuItem::Kind::Action) ids.push_back(item.id + " " + item.accelerator);
    }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Corvandel", "File", "Edit", "View", "Window", "Help"}));
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "corvandel.settings CmdOrCtrl+Comma", "corvandel.quit CmdOrCtrl+KeyQ",
                     "corvandel.newChat CmdOrCtrl+KeyN", "corvandel.save CmdOrCtrl+KeyS",
                     "corvandel.closeTab CmdOrCtrl+KeyW", "corvandel.closeWindow CmdOrCtrl+Shift+KeyW",
                     "corvandel.selectAll CmdOrCtrl+KeyA", "corvandel.goToFile CmdOrCtrl+KeyP",
                     "corvandel.toggleSidebar CmdOrCtrl+KeyB", "corvandel.zoomIn CmdOrCtrl+Equal",
                     "corvandel.zoomOut CmdOrCtrl+Minus", "corvandel.resetZoom CmdOrCtrl+Digit0",
                     "corvandel.shortcuts CmdOrCtrl+Shift+Slash"}));
}

TEST(Menu, QuitAndCloseWindowAskAGuardedWindowAndActOnAnUnguardedOne) {
  Desktop desktop;
  ASSERT_EQ(desktop.start(), std::nullopt);
  shell::App& app = desktop.app();
  ASSERT_EQ(desktop.call("set_close_guard", {{"enabled", true}})["ok"], true);

  app.handle_menu_event("corvandel.quit");
  app.handle_menu_event("corvandel.closeWindow");
  app.handle_menu_event("corvandel.zoomIn");
  EXPECT_EQ(events_of(desktop.take_lines()),
            (std::vector<json>{{"main", "menu-action", {{"command", "app.quit"}}},
                               {"main", "menu-action", {{"key", "cmd-shift-w"}}},
                               {"main", "menu-action", {{"key", "cmd-="}}}}));
  EXPECT_FALSE(desktop.headless().exited());

  // The close button of a guarded window holds the close back and asks.
  ASSERT_TRUE(app.window("main")->close());
  EXPECT_EQ(events_of(desktop.take_lines()), (std::vector<json>{{"main", "close-requested", nullptr}}));
  ASSERT_TRUE(app.window("main"));

  // A page that starts loading drops the guard: Close Window then closes.
  app.handle_page_load(app.window("main"), shell::PageLoadPhase::Started);
  app.handle_menu_event("corvandel.closeWindow");
  EXPECT_TRUE(events_of(desktop.take_lines()).empty());
  EXPECT_EQ(app.window("main"), nullptr);

  // With no window left, Quit exits and everything else is dropped.
  app.handle_menu_event("corvandel.save");
  EXPECT_FALSE(desktop.headless().exited());
  app.handle_menu_event("corvandel.quit");
  EXPECT_TRUE(desktop.headless().exited());
}

TEST(Menu, ConfirmedCloseAndQuitIgnoreTheGuard) {
  Desktop desktop;
  ASSERT_EQ(desktop.start(), std::nullopt);
  ASSERT_EQ(desktop.call("set_close_guard", {{"enabled", true}})["ok"], true);
  json closed = desktop.call("close_window_confirmed");
  EXPECT_EQ(closed["result"], nullptr);
  EXPECT_EQ(desktop.app().window("main"), nullptr);
  EXPECT_TRUE(events_of(desktop.take_lines()).empty());

  Desktop second;
  ASSERT_EQ(second.start(), std::nullopt);
  ASSERT_EQ(second.call("set_close_guard", {{"enabled", true}})["ok"], true);
  second.call("quit_app");
  EXPECT_TRUE(second.headless().exited());
}

TEST(Menu, TheTargetIsTheFocusedOrLastFocusedWindowOrTheOnlyOne) {
  Desktop desktop;
  ASSERT_EQ(desktop.start(), std::nullopt);
  shell::App& app = desktop.app();
  ASSERT_TRUE(app.create_window(shell::WindowConfig{.label = "second"}));

  // Two windows, none focused and none remembered: nothing is sent, Quit exits.
  app.handle_menu_event("corvandel.save");
  EXPECT_TRUE(events_of(desktop.take_lines()).empty());

  send_window_event(app, shell::WindowEventKind::Focused, "second");
  send_window_event(app, shell::WindowEventKind::Unfocused, "second");
  app.handle_menu_event("corvandel.save");
  EXPECT_EQ(events_of(desktop.take_lines()), (std::vector<json>{{"second", "menu-action", {{"key", "cmd-s"}}}}));

  // The remembered window closes: the only one left is the target.
  ASSERT_TRUE(app.window("second")->destroy());
  app.handle_menu_event("corvandel.save");
  EXPECT_EQ(events_of(desktop.take_lines()), (std::vector<json>{{"main", "menu-action", {{"key", "cmd-s"}}}}));

  ASSERT_TRUE(app.create_window(shell::WindowConfig{.label = "third"}));
  app.handle_menu_event("corvandel.quit");
  EXPECT_TRUE(desktop.headless().exited());
}

}  // namespace
}  // namespace corvandel::menu
