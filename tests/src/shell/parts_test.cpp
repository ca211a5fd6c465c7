// The small parts: accelerators, scheme paths, registered state, runtime.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/shell/menu.h"
#include "src/shell/runtime.h"
#include "src/shell/state.h"
#include "src/shell/uri_scheme.h"

namespace corvandel::shell {
namespace {

TEST(ShellMenu, AcceleratorsInGtkSyntax) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CmdOrCtrl+Comma", "<Control>comma"},         {"CmdOrCtrl+KeyQ", "<Control>q"},
      {"CmdOrCtrl+Shift+KeyW", "<Control><Shift>w"}, {"CmdOrCtrl+Equal", "<Control>equal"},
      {"CmdOrCtrl+Minus", "<Control>minus"},         {"CmdOrCtrl+Digit0", "<Control>0"},
      {"CmdOrCtrl+Shift+Slash", "<Control><Shift>slash"}, {"Alt+F4", "<Alt>F4"},
      {"Ctrl++", "<Control>plus"},                   {"Shift+ArrowUp", "<Shift>Up"},
  };
  for (const auto& [shell, gtk] : cases) {
    auto converted = gtk_accelerator(shell);
    ASSERT_TRUE(converted) << shell << ": " << converted.error().message();
    EXPECT_EQ(*converted, gtk) << shell;
  }
  EXPECT_EQ(gtk_accelerator("CmdOrCtrl+KeyAB").error().message(),
            "unknown accelerator key `KeyAB` in `CmdOrCtrl+KeyAB`");
  EXPECT_EQ(gtk_accelerator("CmdOrCtrl+KeyA+KeyB").error().message(),
            "unknown accelerator key `KeyB` in `CmdOrCtrl+KeyA+KeyB`");
  EXPECT_EQ(gtk_accelerator("CmdOrCtrl+Shift").error().message(), "accelerator `CmdOrCtrl+Shift` has no key");
}

TEST(ShellSchemes, PathOfARequestKeepsItsEncoding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"corvandel-preview://x/tok/a%2Fb/index.html?v=1#top", "/tok/a%2Fb/index.html"},
      {"corvandel-preview://x", "/"},
      {"corvandel-preview://x?q", "/"},
      {"corvandel-app://localhost/", "/"},
      {"corvandel-app:index.html", "index.html"},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(uri_path(uri), path) << uri;
}

namespace desktop {
struct DesktopState {
  int value = 0;
};
}  // namespace desktop

TEST(ShellState, RegisteredOnceAndFetchedByType) {
  StateRegistry registry;
  EXPECT_EQ(registry.get<desktop::DesktopState>(), nullptr);
  EXPECT_TRUE(registry.manage(std::make_shared<desktop::DesktopState>(desktop::DesktopState{1})));
  EXPECT_FALSE(registry.manage(std::make_shared<desktop::DesktopState>(desktop::DesktopState{2})));
  EXPECT_EQ(registry.get<desktop::DesktopState>()->value, 1);
  EXPECT_EQ(StateRegistry::name_of<desktop::DesktopState>(), "DesktopState");
}

TEST(ShellRuntime, BlockingWorkGivesItsValueOrItsException) {
  auto runtime = Runtime::start(Runtime::Sizes{2, 2});
  ASSERT_TRUE(runtime);
  std::promise<int> answer;
  (*runtime)->spawn([&] { answer.set_value((*runtime)->run_blocking([] { return 6 * 7; })); });
  EXPECT_EQ(answer.get_future().get(), 42);
  EXPECT_THROW((*runtime)->run_blocking([]() -> int { throw std::runtime_error("disk"); }), std::runtime_error);
}

TEST(ShellRuntime, ShutdownDoesNotWaitForeverForAStuckTask) {
  auto runtime = Runtime::start(Runtime::Sizes{1, 1});
  ASSERT_TRUE(runtime);
  auto stuck = std::make_shared<std::promise<void>>();
  std::promise<void> started;
  (*runtime)->spawn_blocking([stuck, &started] {
    started.set_value();
    stuck->get_future().wait();
  });
  started.get_future().wait();
  auto before = std::chrono::steady_clock::now();
  (*runtime)->shutdown(std::chrono::milliseconds(50));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  stuck->set_value();
}

}  // namespace
}  // namespace corvandel::shell
