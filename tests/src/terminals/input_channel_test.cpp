#include "src/terminals/input_channel.h"

#include <gtest/gtest.h>

namespace corvandel::terminals {
namespace {

TEST(InputChannel, TheReceiverEndsOnceEverySenderIsGoneAndItsQueueIsEmpty) {
  auto [sender, receiver] = InputChannel::create();
  {
    InputChannel::Sender copy = sender;
    EXPECT_TRUE(copy.send("a"));
    EXPECT_TRUE(copy.send(""));
  }
  sender = InputChannel::Sender();
  EXPECT_EQ(receiver.receive(), "a");
  EXPECT_EQ(receiver.receive(), "");
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(InputChannel, ASendAfterTheReceiverEndedIsRefused) {
  auto [sender, receiver] = InputChannel::create();
  { InputChannel::Receiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.send("x"));
}

}  // namespace
}  // namespace corvandel::terminals
