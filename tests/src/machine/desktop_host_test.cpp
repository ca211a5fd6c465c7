#include "src/machine/desktop_host.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/src/shell/shell_fixture.h"
#include "tests/support/test_support.h"

namespace corvandel::desktop_machine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DesktopHostTest : public ::testing::Test {
 protected:
  shell::testing::Harness harness_{shell::CommandTable{}};
  DesktopHost host_{harness_.app()};
};

TEST_F(DesktopHostTest, ATurnNeedsAChatTurnAndTheWindowThatSentIt) {
  auto no_sink = std::make_shared<const std::function<void(const nlohmann::ordered_json&)>>(
      [](const nlohmann::ordered_json&) {});
  const json turn = {{"runId", "r"}, {"agent", "opencode"}, {"cwd", ""}, {"prompt", "hi"}};
  EXPECT_EQ(host_.run_turn("q1", turn, no_sink).error().message(), "The window that sent this turn is gone");
  const std::string unreadable = host_.run_turn("q1", json{{"runId", "r"}}, no_sink).error().message();
  EXPECT_TRUE(unreadable.starts_with("Not a chat turn: ")) << unreadable;

  // One window per request id while it is in flight.
  shell::WindowPtr main = harness_.app().window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(host_.bind("q1", main));
  EXPECT_FALSE(host_.bind("q1", main));
  host_.unbind("q1");
  EXPECT_TRUE(host_.bind("q1", main));
}

TEST_F(DesktopHostTest, WithoutTheControlPlaneNothingIsPending) {
  EXPECT_EQ(host_.approvals_list().value(), nlohmann::ordered_json::array());
  EXPECT_EQ(host_.approvals_decide("a-1", true, std::nullopt, false).error().message(), "approval a-1 is not pending");
}

TEST_F(DesktopHostTest, RootsAndLinksAreCheckedBeforeUse) {
  corvandel::testing::TempDir dir;
  EXPECT_EQ(host_.check_root(dir.path().string()).value(), fs::canonical(dir.path()));
  EXPECT_EQ(host_.check_root("/").error().message(), "Choose a project folder, not the filesystem root");
  const std::string missing = host_.check_root((dir / "missing").string()).error().message();
  EXPECT_TRUE(missing.starts_with("Cannot open project: ")) << missing;
  fs::create_directories(dir / "home/tasks");
  corvandel::testing::ScopedEnv home("CORVANDEL_HOME", (dir / "home").string());
  for (const char* own : {"home", "home/tasks"}) {
    EXPECT_EQ(host_.check_root((dir / own).string()).error().message(),
              "That folder is Corvandel's own storage, not a project") << own;
  }
  for (const char* link : {"http://github.com/o/r", "https://example.com/o/r", "https://user@github.com/o/r"}) {
    EXPECT_EQ(host_.open_url(link).error().message(), "Only HTTPS github.com links can be opened here") << link;
  }
}

}  // namespace
}  // namespace corvandel::desktop_machine
