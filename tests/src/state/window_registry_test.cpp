/*
 * Checks the registry that maps window labels to their terminal managers. Registering answers
 * nothing for a new window, the label of the window that already shows the project, or a refusal.
 * The later tests cover what depends on the set of open windows: closing them, showing a daemon
 * session in one tab at a time, and running an action only while a checkout has no window.
 */
#include <string>

#include <gtest/gtest.h>

#include "src/state/window_registry.h"

namespace corvandel::state {
namespace {

using Refusal = tl::unexpected<std::string>;

TEST(WindowRegistry, AProjectAlreadyShownAnswersItsWindowAndRegistersNothing) {
  using Answer = tl::expected<std::optional<std::string>, std::string>;
  WindowRegistry registry;
  EXPECT_EQ(registry.register_window("main", "/work/a"), Answer(std::nullopt));
  // The trailing slash does not make it another project.
  EXPECT_EQ(registry.register_window("second", "/work/a/"), Answer("main"));
  // The project is matched before the label, so the same pair again names its own window instead
  // of being refused as a label in use.
  EXPECT_EQ(registry.register_window("main", "/work/a"), Answer("main"));
  EXPECT_EQ(registry.find("second"), nullptr);
  EXPECT_EQ(registry.register_window("second", "/work/b"), Answer(std::nullopt));
}

TEST(WindowRegistry, ALabelHasOneManagerUntilItsWindowIsRemoved) {
  WindowRegistry registry;
  // This only rules out a refusal; an answer naming another window would pass as well.
  ASSERT_TRUE(registry.register_window("main", "/work/a"));
  EXPECT_EQ(registry.register_window("main", "/work/b"), Refusal("Window label is already registered"));
  // The shared pointer keeps the manager usable after its removal, so its closed state can still
  // be read.
  auto main = registry.find("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->cwd(), "/work/a");
  ASSERT_TRUE(main->set_cwd("/work/c"));
  EXPECT_EQ(registry.find("main")->cwd(), "/work/c");

  registry.remove("main");
  // Removing an unknown label does nothing.
  registry.remove("unknown");
  EXPECT_EQ(registry.find("main"), nullptr);
  EXPECT_TRUE(main->closed());
  EXPECT_EQ(main->set_cwd("/work/d"), Refusal("This project window has closed"));
  // The label is free again.
  EXPECT_TRUE(registry.register_window("main", "/work/e"));
}

TEST(WindowRegistry, ShutdownAllClosesEveryWindow) {
  WindowRegistry registry;
  ASSERT_TRUE(registry.register_window("main", "/a"));
  ASSERT_TRUE(registry.register_window("second", "/b"));
  auto main = registry.find("main");
  auto second = registry.find("second");
  // Closes the managers and also empties the registry, as the lookup below shows.
  registry.shutdown_all();
  EXPECT_TRUE(main->closed());
  EXPECT_TRUE(second->closed());
  EXPECT_EQ(registry.find("second"), nullptr);
}

// Two windows, or two tabs of one, never take up the same daemon session:
// while a tab is to show it, every other reservation of it is refused, and
// once that one is let go it can be taken up again.
TEST(WindowRegistry, ADaemonSessionIsTakenUpByOneTabAtATime) {
  const std::string session = "0b7e6f1c-8f0e-4c43-9a55-1c1d8a0b7e21";
  const auto shell = terminal::TerminalTarget::shell();
  WindowRegistry registry;
  ASSERT_TRUE(registry.register_window("main", "/work/a"));
  ASSERT_TRUE(registry.register_window("second", "/work/b"));
  EXPECT_EQ(registry.reserve_to_show("gone", shell, "t0", session), Refusal("Unknown or closed project window"));
  {
    auto held = registry.reserve_to_show("main", shell, "t1", session);
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(registry.shows(session));
    const Refusal taken("That terminal session is already open in a window");
    EXPECT_EQ(registry.reserve_to_show("main", shell, "t2", session), taken);
    EXPECT_EQ(registry.reserve_to_show("second", shell, "t3", session), taken);
    // Here the session is free but the tab id "t1" is held, so the refusal is about the id.
    EXPECT_EQ(registry.reserve_to_show("main", shell, "t1", "another"), Refusal("Terminal session ID is already in use"));
  }
  EXPECT_FALSE(registry.shows(session));
  // The refused attempt with "t3" left nothing behind, so the same id works in the second window
  // now.
  EXPECT_TRUE(registry.reserve_to_show("second", shell, "t3", session));
}

TEST(WindowRegistry, ACheckoutIsArchivedOnlyWhileNoWindowShowsIt) {
  WindowRegistry registry;
  ASSERT_TRUE(registry.register_window("main", "/work/a"));
  // Tells a refusal before the action from a failure inside it.
  int runs = 0;
  auto action = [&]() -> tl::expected<void, std::string> {
    ++runs;
    return Refusal("archive failed");
  };
  EXPECT_EQ(registry.while_workspace_closed("/work/a/", action),
            Refusal("This checkout still has an open project window. Save its drafts and close that window before "
                    "archiving from the original project."));
  EXPECT_EQ(runs, 0);
  // With no window on the checkout the action runs once, and its own error comes back unchanged.
  EXPECT_EQ(registry.while_workspace_closed("/work/b", action), Refusal("archive failed"));
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace corvandel::state
