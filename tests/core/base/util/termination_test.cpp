/*
 * Checks the watch over termination signals: a second watch is refused while the first lives, a
 * signal ignored beforehand stays ignored, and a repeated signal kills the process. Signal actions
 * belong to the whole process, so the deadly case runs in a child.
 */
#include "core/base/util/termination.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

namespace corvandel::util {
namespace {

TEST(TerminationWatch, OneWatchAtATime) {
  auto first = TerminationWatch::start([] {});
  ASSERT_TRUE(first) << first.error().full_message();
  auto second = TerminationWatch::start([] {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "termination signals are watched already");
  first->reset();
  EXPECT_TRUE(TerminationWatch::start([] {}));
}

// Started under nohup, a process goes on ignoring a hangup.
TEST(TerminationWatch, ASignalIgnoredAtTheStartStaysIgnored) {
  struct sigaction ignore {}, before {}, during {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
  {
    // The block ends the watch before the saved action for SIGHUP is put back.
    auto watch = TerminationWatch::start([] {});
    ASSERT_TRUE(watch) << watch.error().full_message();
    ::sigaction(SIGHUP, nullptr, &during);
    EXPECT_EQ(during.sa_handler, SIG_IGN);
    ::sigaction(SIGTERM, nullptr, &during);
    EXPECT_NE(during.sa_handler, SIG_IGN) << "the others are taken over";
  }
  ::sigaction(SIGHUP, &before, nullptr);
}

TEST(TerminationWatchDeathTest, TheFirstSignalStopsInOrderAndASecondEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // Waiting for the callback keeps the two signals apart, as a second one sent while the first
    // is still pending would merge with it. Exit code 1 means that no watch started and 2 that the
    // second signal did not kill; neither passes KilledBySignal.
    EXPECT_EXIT(
        {
          std::promise<void> stopping;
          auto watch = TerminationWatch::start([&stopping] { stopping.set_value(); });
          if (!watch) std::_Exit(1);
          ::kill(::getpid(), signal);
          stopping.get_future().wait();
          ::kill(::getpid(), signal);
          ::pause();
          std::_Exit(2);
        },
        ::testing::KilledBySignal(signal), "")
        << signal;
  }
}

}  // namespace
}  // namespace corvandel::util
