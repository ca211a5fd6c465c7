// A tab's keystrokes on their way to its "pty-input" thread: an unbounded
// queue of byte chunks with any number of senders and one receiver. The
// receiver sees the end once every sender is gone; a sender learns that the
// receiver has ended from a refused send.
//
// A keystroke should not wait for a thread to wake: while nothing is queued
// or being written, a send first writes what the terminal takes at once
// through the channel's `WriteNow`, and queues only the rest. Bytes still
// reach the terminal in send order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvandel::terminals {

class InputChannel {
 public:
  class Sender;
  class Receiver;
  // Writes what it can without waiting and says how much; nullopt on a
  // failure, which leaves the bytes to the receiver.
  using WriteNow = std::function<std::optional<std::size_t>(std::string_view)>;

  static std::pair<Sender, Receiver> create(WriteNow write_now = {});

 private:
  // Sends the front of `chunk` through write_now_ unless something is
  // ahead of it; what is left is queued.
  void put(std::string chunk, std::unique_lock<std::mutex>& lock);

  WriteNow write_now_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> chunks_;
  int senders_ = 0;
  bool receiver_gone_ = false;
  // The receiver holds a chunk it has not finished writing.
  bool receiver_writing_ = false;
  // A sender is writing directly; the receiver waits for it.
  bool sender_writing_ = false;
};

class InputChannel::Sender {
 public:
  Sender() = default;
  Sender(const Sender& other);
  Sender& operator=(const Sender& other);
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept;
  ~Sender();

  // Queues the chunk; false when the receiver has ended.
  bool send(std::string chunk) const;

 private:
  friend class InputChannel;
  explicit Sender(std::shared_ptr<InputChannel> channel);
  void drop();
  std::shared_ptr<InputChannel> channel_;
};

class InputChannel::Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // The next chunk, once the one before it is written; none once the queue
  // is empty and every sender is gone.
  std::optional<std::string> receive();

 private:
  friend class InputChannel;
  explicit Receiver(std::shared_ptr<InputChannel> channel) : channel_(std::move(channel)) {}
  void drop();
  std::shared_ptr<InputChannel> channel_;
};

}  // namespace corvandel::terminals
