// The subscriber queue between a session and a forwarder thread.
#include "core/terminal/daemon/event_queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace corvandel::daemon {
namespace {

TEST(EventQueue, CancelWakesAWaitingReceiverAndTellsTheSender) {
  auto [sender, receiver] = bounded_queue<int>(2);
  ASSERT_EQ(sender.try_send(1), SendResult::Sent);
  EXPECT_EQ(receiver.recv(), std::optional<int>(1));

  // Starts as 0 and not empty, so the nullopt checked later can only come from recv.
  std::optional<int> taken{0};
  std::thread waiting([&] { taken = receiver.recv(); });
  // May run before or after the thread blocks in recv; the result must be the same either way.
  receiver.cancel();
  waiting.join();
  EXPECT_EQ(taken, std::nullopt);
  EXPECT_EQ(sender.try_send(2), SendResult::Disconnected);
  EXPECT_EQ(receiver.recv(), std::nullopt) << "a later wait returns at once";
}

}  // namespace
}  // namespace corvandel::daemon
