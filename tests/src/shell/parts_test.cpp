// The small parts: accelerators, scheme paths, registered state, runtime.
#include <chrono>
#include <future>
#include <memory>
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

// Modifiers become bracketed names and the last part becomes a GDK key name, with letters in lower
// case: KeyQ gives q. In "Ctrl++" the second plus is the key itself, so splitting at each plus is
// not enough.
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
  // The Key prefix takes exactly one letter, and only one key may follow the modifiers, so the
  // message for two keys names the second.
  EXPECT_EQ(gtk_accelerator("CmdOrCtrl+KeyAB").error().message(),
            "unknown accelerator key `KeyAB` in `CmdOrCtrl+KeyAB`");
  EXPECT_EQ(gtk_accelerator("CmdOrCtrl+KeyA+KeyB").error().message(),
            "unknown accelerator key `KeyB` in `CmdOrCtrl+KeyA+KeyB`");
  EXPECT_EQ(gtk_accelerator("CmdOrCtrl+Shift").error().message(), "accelerator `CmdOrCtrl+Shift` has no key");
}

// The path runs from the end of the authority to the first ? or #, and is "/" when nothing is
// there. %2F stays encoded, since decoding it would turn the one segment "a/b" into two.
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
// Sits in a nested namespace so that the test can show name_of leaving the qualifiers out.
struct DesktopState {
  int value = 0;
};
}  // namespace desktop

TEST(ShellState, RegisteredOnceAndFetchedByType) {
  StateRegistry registry;
  EXPECT_EQ(registry.get<desktop::DesktopState>(), nullptr);
  EXPECT_TRUE(registry.manage(std::make_shared<desktop::DesktopState>(desktop::DesktopState{1})));
  // A second value of the same type is refused and the first stays, so the lookup below still
  // finds 1.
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
  // The exception crosses from the blocking thread to the caller, here a thread outside the pool.
  EXPECT_THROW((*runtime)->run_blocking([]() -> int { throw std::runtime_error("disk"); }), std::runtime_error);
}

// One async thread: a command awaiting blocking work that only another
// command can finish. The waiting thread's stand-in runs that command.
TEST(ShellRuntime, AnAwaitingTaskLeavesItsPlaceToTheNextOne) {
  auto runtime = Runtime::start(Runtime::Sizes{1, 1});
  ASSERT_TRUE(runtime);
  Runtime& pools = **runtime;
  std::promise<void> second_ran;
  std::promise<std::string> first_done;
  pools.spawn([&] {
    first_done.set_value(pools.run_blocking([&] {
      second_ran.get_future().wait();
      return std::string("awaited");
    }));
  });
  pools.spawn([&] { second_ran.set_value(); });
  // If the first task kept the only async thread while waiting, second_ran would never be set and
  // this would hang instead of failing.
  EXPECT_EQ(first_done.get_future().get(), "awaited");
  // Back to one thread, the pool still serves.
  std::promise<int> later;
  pools.spawn([&] { later.set_value(pools.run_blocking([] { return 7; })); });
  EXPECT_EQ(later.get_future().get(), 7);
}

// One blocking thread: work that asks for more blocking work, at once or
// through futures of its own, never waits for a thread the pool lacks.
TEST(ShellRuntime, NoBlockingTaskWaitsForAnotherThreadOfItsPool) {
  auto runtime = Runtime::start(Runtime::Sizes{1, 1});
  ASSERT_TRUE(runtime);
  Runtime& pools = **runtime;
  std::promise<int> nested;
  pools.spawn_blocking([&] {
    EXPECT_TRUE(pools.on_blocking_thread());
    // Merely queued behind this task in a pool of one thread, the inner work could never start.
    nested.set_value(pools.run_blocking([] { return 6 * 7; }));
  });
  EXPECT_EQ(nested.get_future().get(), 42);

  std::promise<int> fanned;
  pools.spawn_blocking([&] {
    std::vector<std::future<int>> parts;
    for (int part : {1, 2, 3}) {
      // A packaged_task can only be moved; the shared pointer makes the closure that holds it
      // copyable.
      auto task = std::make_shared<std::packaged_task<int()>>([part] { return part; });
      parts.push_back(task->get_future());
      pools.spawn_blocking([task] { (*task)(); });
    }
    int sum = 0;
    // A plain get() would block the only blocking thread while the three parts sit in its queue.
    // pools.wait lets them run, and 1 + 2 + 3 gives 6.
    for (std::future<int>& part : parts) sum += pools.wait(part);
    fanned.set_value(sum);
  });
  EXPECT_EQ(fanned.get_future().get(), 6);
  EXPECT_FALSE(pools.on_blocking_thread());
}

TEST(ShellRuntime, ShutdownLetsTheRunningTaskEndDropsQueuedOnesAndJoins) {
  auto runtime = Runtime::start(Runtime::Sizes{1, 1});
  ASSERT_TRUE(runtime);
  Runtime& pool = **runtime;
  std::promise<void> started;
  // Runs until the pool drops a new task at once: until the shutdown began.
  auto running = std::make_shared<std::packaged_task<std::string()>>([&pool, &started] {
    started.set_value();
    while (true) {
      auto probe = std::make_shared<std::packaged_task<void()>>([] {});
      std::future<void> probed = probe->get_future();
      // The probe is moved in so that the closure owns the task alone. While the pool is open the
      // probe stays queued, as this task occupies the only blocking thread, and its future is not
      // ready. Once the pool drops the closure, the task is destroyed and the future becomes ready
      // with a broken promise.
      pool.spawn_blocking([probe = std::move(probe)] { (*probe)(); });
      if (probed.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return std::string("ended");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto queued = std::make_shared<std::packaged_task<void()>>([] {});
  std::future<std::string> running_result = running->get_future();
  std::future<void> queued_result = queued->get_future();
  pool.spawn_blocking([running] { (*running)(); });
  pool.spawn_blocking([queued] { (*queued)(); });
  // Shutdown may begin only once the first task is running, or it could be dropped as a queued
  // one.
  started.get_future().wait();
  // Gives up the test's own reference, so that dropping the queued closure destroys the task.
  // Otherwise queued_result would never become ready and get() would hang.
  queued.reset();

  pool.shutdown();
  // A zero wait is enough because shutdown joins the threads before it returns.
  ASSERT_EQ(running_result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(running_result.get(), "ended");
  EXPECT_THROW(queued_result.get(), std::future_error);
  // Work handed in after the shutdown is dropped too, so the caller gets a broken promise instead
  // of waiting forever.
  EXPECT_THROW(pool.run_blocking([] { return 1; }), std::future_error);
}

}  // namespace
}  // namespace corvandel::shell
