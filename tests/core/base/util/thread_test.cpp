/*
 * Checks that an OwnedThread asks its body to stop and joins it when the owner goes out of scope
 * or takes over another thread. Waiter is the body for both: it signals that it runs, sleeps until
 * the stop request, then sets ended, so a true flag shows that the body was waited for.
 */
#include "core/base/util/thread.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

namespace corvandel::util {
namespace {

// A body that waits for work until its owner asks it to stop.
struct Waiter {
  std::mutex lock;
  std::condition_variable_any wake;
  // Can be set once, so a Waiter serves a single run.
  std::promise<void> waiting;
  std::atomic<bool> ended{false};

  void run(const std::stop_token& stop) {
    std::unique_lock guard(lock);
    waiting.set_value();
    // The predicate is never true, so a stop request alone ends the wait. A request made before
    // the wait begins is not lost, as the token is checked first.
    wake.wait(guard, stop, [] { return false; });
    ended = true;
  }
};

TEST(OwnedThread, ItsOwnerGoingWakesAWaitingBodyAndJoinsIt) {
  Waiter waiter;
  {
    auto thread = OwnedThread::start([&](std::stop_token stop) { waiter.run(stop); });
    ASSERT_TRUE(thread) << thread.error().full_message();
    waiter.waiting.get_future().wait();
    EXPECT_FALSE(waiter.ended);
  }
  EXPECT_TRUE(waiter.ended);
}

TEST(OwnedThread, AnotherThreadMovedInStopsTheOneHeldBefore) {
  Waiter first;
  auto owner = OwnedThread::start([&](std::stop_token stop) { first.run(stop); });
  ASSERT_TRUE(owner);
  first.waiting.get_future().wait();

  std::atomic<bool> second_ran{false};
  auto second = OwnedThread::start([&] { second_ran = true; });
  ASSERT_TRUE(second);
  *owner = std::move(*second);
  EXPECT_TRUE(first.ended);
  // second_ran is declared after owner and so destroyed before it; the join ends the thread that
  // writes to it while it still exists.
  owner->join();
  EXPECT_TRUE(second_ran);
  EXPECT_FALSE(owner->joinable());
  owner->stop_and_join();  // nothing left to join
}

}  // namespace
}  // namespace corvandel::util
