/*
 * Checks that threads end with their owner: dropping, replacing or stopping an OwnedThread
 * requests a stop and joins, and a ThreadGroup does the same for its members. Bodies count their
 * ends in an atomic, so a count read right after the owner returns proves that it waited. Promises
 * mark the moments at which a body has run or may go on.
 */
#include "core/base/util/owned_thread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvandel::util {
namespace {

using namespace std::chrono_literals;

// A body that waits for its stop request: only the owner's stop ends it.
auto waits_for_stop(std::atomic<int>& ended) {
  return [&ended](std::stop_token token) {
    // A full sleep returns false and starts over, so time alone never ends the body.
    while (!sleep_unless_stopped(token, 24h)) {
    }
    ++ended;
  };
}

TEST(OwnedThread, DroppingItAsksTheThreadToStopAndWaitsForIt) {
  std::atomic<int> ended{0};
  {
    auto thread = OwnedThread::start("corvandel-test-waiter", waits_for_stop(ended));
    ASSERT_TRUE(thread);
    EXPECT_TRUE(thread->running());
  }
  EXPECT_EQ(ended, 1);
}

TEST(OwnedThread, AnotherThreadMovedInStopsTheOneHeldBefore) {
  std::atomic<int> ended{0};
  auto owner = OwnedThread::start("corvandel-first", waits_for_stop(ended));
  ASSERT_TRUE(owner);
  std::promise<void> second_ran;
  auto second = OwnedThread::start("corvandel-second", [&] { second_ran.set_value(); });
  ASSERT_TRUE(second);
  *owner = std::move(*second);
  // Read without waiting: the assignment itself must have stopped and joined the first thread
  // before it returned.
  EXPECT_EQ(ended, 1);
  second_ran.get_future().wait();
  owner->stop_and_join();
  EXPECT_FALSE(owner->running());
}

TEST(OwnedThread, ThreadCarriesItsNameCutToFifteenBytes) {
  std::promise<std::string> seen;
  auto thread = OwnedThread::start("corvandel-name-of-a-thread", [&] {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    seen.set_value(name);
  });
  ASSERT_TRUE(thread);
  // Linux allows 16 bytes for a thread name, the closing NUL included.
  EXPECT_EQ(seen.get_future().get(), "corvandel-name-");
}

TEST(ThreadGroup, StopEndsEveryThreadAndRefusesNewOnes) {
  std::atomic<int> ended{0};
  ThreadGroup group;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(group.start("corvandel-member", waits_for_stop(ended)));
  EXPECT_EQ(group.size(), 3u);

  group.stop_and_join();
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_FALSE(group.start("corvandel-late", [] {}));
}

TEST(ThreadGroup, EndedThreadsAreJoinedWhenTheNextOneStarts) {
  ThreadGroup group;
  std::promise<void> first_ran;
  ASSERT_TRUE(group.start("corvandel-short", [&] { first_ran.set_value(); }));
  first_ran.get_future().wait();
  // The first one marks its end just after its body; a start after that
  // joins it.
  std::atomic<int> ended{0};
  // Counts the threads started so far. While the first is still held, size() equals this count and
  // the loop starts another; once a start joins it, size() is one less. The other members wait for
  // a stop, so no second one can drop out.
  std::size_t started = 1;
  do {
    ASSERT_TRUE(group.start("corvandel-member", waits_for_stop(ended)));
    ++started;
  } while (group.size() == started);
  EXPECT_EQ(group.size(), started - 1);
}

TEST(ThreadGroup, JoinAllWaitsWithoutStoppingAndIncludesThreadsStartedMeanwhile) {
  ThreadGroup group;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> ended{0};
  std::atomic<bool> asked_to_stop{false};
  // The first thread starts a second one while the group is being joined.
  ASSERT_TRUE(group.start("corvandel-parent", [&](std::stop_token token) {
    released.wait();
    asked_to_stop = asked_to_stop || token.stop_requested();
    // Started before the parent ends, so join_all cannot finish with the parent alone.
    ASSERT_TRUE(group.start("corvandel-child", [&](std::stop_token child) {
      asked_to_stop = asked_to_stop || child.stop_requested();
      ++ended;
    }));
    ++ended;
  }));
  std::thread joiner([&] { group.join_all(); });
  // The joiner may or may not have entered join_all by now; both orders must lead to two ended
  // threads.
  go.set_value();
  joiner.join();
  EXPECT_EQ(ended, 2);
  EXPECT_FALSE(asked_to_stop);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_TRUE(group.start("corvandel-later", [] {})) << "the group stays open";
}

TEST(SleepUnlessStopped, ReturnsAtOnceForAStopAndAfterTheTimeOtherwise) {
  std::stop_source source;
  EXPECT_FALSE(sleep_unless_stopped(source.get_token(), 1ms));
  source.request_stop();
  // The stop came before the sleep began, so it must be noticed at entry and not only as a
  // wake-up.
  EXPECT_TRUE(sleep_unless_stopped(source.get_token(), 24h));
}

}  // namespace
}  // namespace corvandel::util
