// Which command lines become the daemon or the attach bridge, and how a
// daemon failure is named in the worker-failure line.
#include <cerrno>

#include <gtest/gtest.h>

#include "core/setup/diagnostics/worker_exit.h"
#include "core/terminal/daemon/frames.h"
#include "core/terminal/daemon/worker.h"
#include "tests/support/test_support.h"

namespace corvandel::daemon {
namespace {

using Args = std::vector<std::string>;

TEST(DaemonDispatch, OnlyTheExactMarkersWithTheirArgumentCountAreClaimed) {
  for (const Args& args : {Args{}, Args{"--corvandel-daemon", "extra"}, Args{"--corvandel-attach"},
                           Args{"--corvandel-attach", "a", "b"}, Args{"--Corvandel-Daemon"},
                           Args{"--corvandel-daemon=1"}, Args{"--corvandel-attach=x", "id"}, Args{"--project", "x"}}) {
    EXPECT_FALSE(dispatch_worker(args).has_value()) << ::testing::PrintToString(args);
  }
}

TEST(DaemonDispatch, AttachMarkerHandsAnyIdToTheBridge) {
  corvandel::testing::TempDir home;
  corvandel::testing::ScopedEnv env("CORVANDEL_HOME", home.path().string());
  // No daemon runs in this home: the bridge gives up with its connection
  // error, which shows it was the bridge that ran.
  auto claimed = dispatch_worker({"--corvandel-attach", ""});
  ASSERT_TRUE(claimed.has_value());
  ASSERT_FALSE(*claimed);
  const DaemonError* cause = claimed->error().find<DaemonError>();
  ASSERT_NE(cause, nullptr) << claimed->error().full_message();
  EXPECT_EQ(cause->kind, DaemonError::Kind::NotRunning);
}

TEST(DaemonDispatch, FailureLineNamesTheCauseNearestTheOutermostMessage) {
  diagnostics::add_cause_category(cause_category);
  struct Case {
    Error error;
    std::string category;
  };
  const std::vector<Case> cases = {
      {DaemonError::already_running().to_error().context("starting"), "daemon-already-running"},
      {DaemonError::unknown_session("x").to_error(), "daemon-unknown-session"},
      {DaemonError::frame_too_large().to_error(), "daemon-frame-too-large"},
      {Error::os(ENOENT).context("reading").with(DaemonError::not_running()), "daemon-not-running"},
      {DaemonError::remote("m").to_error().context("outer").with(IoError{IoKind::TimedOut, std::nullopt}),
       "io-TimedOut os-code=None"},
      {Error::msg("plain"), "unclassified-worker-error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diagnostics::worker_error_category(c.error), c.category) << c.error.full_message();
  }
}

}  // namespace
}  // namespace corvandel::daemon
