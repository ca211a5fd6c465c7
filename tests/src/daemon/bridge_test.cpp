/*
 * Checks how a daemon session's state is turned into the ending of its tab, and what the session
 * list gives when no daemon has run. The first part works on lists built in memory; the second
 * uses a private home on disk.
 */
#include "src/daemon/bridge.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/src/daemon/private_home.h"

namespace corvandel::desktop_daemon {
namespace {

namespace fs = std::filesystem;
using Refusal = tl::unexpected<std::string>;

daemon::SessionInfo session(std::string id, daemon::SessionState state) {
  daemon::SessionInfo info;
  info.id = std::move(id);
  info.state = std::move(state);
  return info;
}

// An exit code is passed on only from Exited. Stopped and Failed end the tab without one, while a
// running, pending or interrupted session gives true in the second field.
TEST(ManagedExit, TheDaemonSessionsStateSaysHowTheTabEnded) {
  using S = daemon::SessionState;
  struct Case {
    S state;
    ManagedExit expected;
  };
  const std::vector<Case> cases = {
      {S{S::Exited{4}}, {4, false}},          {S{S::Exited{std::nullopt}}, {std::nullopt, false}},
      {S{S::Stopped{}}, {std::nullopt, false}}, {S{S::Failed{"no"}}, {std::nullopt, false}},
      {S{S::Running{}}, {std::nullopt, true}},  {S{S::Pending{}}, {std::nullopt, true}},
      {S{S::Interrupted{"x"}}, {std::nullopt, true}},
  };
  for (const Case& c : cases) {
    // The other session, exited with 9, stands first, so taking the first entry without comparing
    // ids would fail.
    std::vector<daemon::SessionInfo> listed = {session("other", S{S::Exited{9}}), session("d1", c.state)};
    EXPECT_EQ(managed_exit_in(listed, "d1"), c.expected) << c.state.kind();
  }
  // A missing session and an unreachable daemon are treated alike: neither proves that the tab
  // ended.
  EXPECT_EQ(managed_exit_in(std::vector<daemon::SessionInfo>{}, "d1"), (ManagedExit{std::nullopt, true}));
  EXPECT_EQ(managed_exit_in(Refusal("unreachable"), "d1"), (ManagedExit{std::nullopt, true}));
}

TEST_F(PrivateHome, WithoutDaemonOrSavedSessionsTheListIsEmptyAndNothingStarts) {
  auto sessions = sessions_from_daemon();
  ASSERT_TRUE(sessions) << sessions.error();
  EXPECT_TRUE(sessions->empty());
  EXPECT_FALSE(fs::exists(home_ / "daemon" / "daemon.sock"));
}

}  // namespace
}  // namespace corvandel::desktop_daemon
