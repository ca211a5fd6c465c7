// A tab's keystrokes on their way to its "pty-input" thread: an unbounded
// queue of byte chunks with any number of senders and one receiver. The
// receiver sees the end once every sender is gone; a sender learns that the
// receiver has ended from a refused send.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace corvandel::terminals {

class InputChannel {
 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> create();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> chunks_;
  int senders_ = 0;
  bool receiver_gone_ = false;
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

  // The next chunk; none once the queue is empty and every sender is gone.
  std::optional<std::string> receive();

 private:
  friend class InputChannel;
  explicit Receiver(std::shared_ptr<InputChannel> channel) : channel_(std::move(channel)) {}
  void drop();
  std::shared_ptr<InputChannel> channel_;
};

}  // namespace corvandel::terminals
