/*
 * Checks the queue that carries terminal input from its senders to one receiver. Given a write
 * function, the channel tries to write a chunk at once when it is idle, and queues what was not
 * taken. As soon as bytes wait or are being written, new ones go behind them, which keeps the
 * input in order.
 */
#include "src/terminals/input_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvandel::terminals {
namespace {

TEST(InputChannel, TheReceiverEndsOnceEverySenderIsGoneAndItsQueueIsEmpty) {
  auto [sender, receiver] = InputChannel::create();
  {
    InputChannel::Sender copy = sender;
    EXPECT_TRUE(copy.send("a"));
    EXPECT_TRUE(copy.send(""));
  }
  // Assigning an empty sender drops the last real one, after which the receiver can reach its end.
  sender = InputChannel::Sender();
  EXPECT_EQ(receiver.receive(), "a");
  // An empty chunk is still a chunk; only nullopt means the end.
  EXPECT_EQ(receiver.receive(), "");
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(InputChannel, ASendAfterTheReceiverEndedIsRefused) {
  auto [sender, receiver] = InputChannel::create();
  { InputChannel::Receiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.send("x"));
}

// A terminal that takes up to `room` bytes at once, or fails.
struct FakeTerminal {
  // No value makes the write fail, unlike 0, which is a full terminal.
  std::optional<std::size_t> room;
  std::string taken;

  InputChannel::WriteNow writer() {
    // Captures this, so the terminal must stay in place while the channel lives. The room is read
    // at each write, so a test can change it in between.
    return [this](std::string_view bytes) -> std::optional<std::size_t> {
      if (!room) return std::nullopt;
      std::size_t n = std::min(*room, bytes.size());
      taken.append(bytes.substr(0, n));
      return n;
    };
  }
};

TEST(InputChannel, AnIdleChannelWritesAtOnceAndQueuesWhatTheTerminalDidNotTake) {
  struct Case {
    std::optional<std::size_t> room;
    std::string taken;
    std::vector<std::string> queued;
  };
  // With room for 2, "he" is written and "llo" is queued. A failed write queues everything, and
  // send still succeeds.
  for (const Case& c : std::vector<Case>{{64, "hello", {}}, {2, "he", {"llo"}}, {0, "", {"hello"}}, {std::nullopt, "", {"hello"}}}) {
    FakeTerminal terminal{c.room, ""};
    auto [sender, receiver] = InputChannel::create(terminal.writer());
    EXPECT_TRUE(sender.send("hello"));
    // Without this the loop below would not see the end of the channel.
    sender = InputChannel::Sender();
    std::vector<std::string> queued;
    while (auto chunk = receiver.receive()) queued.push_back(*chunk);
    EXPECT_EQ(terminal.taken, c.taken);
    EXPECT_EQ(queued, c.queued);
  }
}

TEST(InputChannel, NothingIsWrittenAtOnceWhileEarlierBytesWaitOrAreBeingWritten) {
  FakeTerminal terminal{0, ""};
  auto [sender, receiver] = InputChannel::create(terminal.writer());
  EXPECT_TRUE(sender.send("ab"));  // the terminal is full: queued
  terminal.room = 64;
  EXPECT_TRUE(sender.send("c"));  // behind "ab"
  EXPECT_EQ(receiver.receive(), "ab");
  // A received chunk counts as being written until the next receive, so an empty queue alone does
  // not make the channel idle.
  EXPECT_TRUE(sender.send("d"));  // "ab" is still being written
  EXPECT_EQ(receiver.receive(), "c");
  EXPECT_EQ(receiver.receive(), "d");
  EXPECT_TRUE(sender.send("e"));  // "d" is still being written
  sender = InputChannel::Sender();
  EXPECT_EQ(receiver.receive(), "e");
  EXPECT_EQ(receiver.receive(), std::nullopt);
  // The terminal had room for 64 after the first send, so any write at once would show here.
  EXPECT_EQ(terminal.taken, "");
}

}  // namespace
}  // namespace corvandel::terminals
