// Internal to the daemon module. A bounded queue with one sender and one
// receiver. Sending never waits: it tells a full queue and a departed receiver
// apart from success, so a producer can drop a slow consumer instead of
// waiting for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvandel::daemon {

enum class SendResult { Sent, Full, Disconnected };

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  const std::size_t capacity;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender() { close(); }

  SendResult try_send(T item) {
    return send_if(std::move(item), kNoMerge, false);
  }
  // As try_send, but `merge(last, item)` may fold the item into the last
  // queued one (true: folded), which takes no room in the queue.
  template <class Merge>
  SendResult try_send_merging(T item, Merge&& merge) {
    return send_if(std::move(item), merge, false);
  }
  // The item that ends the stream, queued even when the queue is full: the
  // receiver learns how the stream ended after everything queued before.
  SendResult send_last(T item) {
    return send_if(std::move(item), kNoMerge, true);
  }
  // Whether the receiver still takes what is sent.
  bool receiver_present() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->ready.notify_all();
  }

  static constexpr auto kNoMerge = [](T&, const T&) { return false; };

  template <class Merge>
  SendResult send_if(T item, Merge& merge, bool beyond_capacity) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return SendResult::Disconnected;
      // A receiver waits only on an empty queue, so a fold wakes nobody.
      if (!state_->items.empty() && merge(state_->items.back(), item)) return SendResult::Sent;
      if (!beyond_capacity && state_->items.size() >= state_->capacity) return SendResult::Full;
      state_->items.push_back(std::move(item));
    }
    // Outside the lock, so that the woken receiver does not wait for it.
    state_->ready.notify_one();
    return SendResult::Sent;
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // The next item, waiting for it; none once the sender is gone and every
  // queued item has been taken, and none after cancel().
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock,
                       [&] { return !state_->items.empty() || state_->sender_gone || state_->receiver_gone; });
    return take_locked();
  }
  // The next item if one is queued now, without waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }
  // Gives up the queue from any thread while this receiver lives: a recv()
  // waiting now or later returns none, and the sender is told the receiver
  // has gone.
  void cancel() {
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->items.clear();
    }
    state_->ready.notify_all();
  }
  // Nothing is queued now.
  bool empty() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.empty();
  }
  // The sender is gone and nothing is left to take.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_gone && state_->items.empty();
  }

 private:
  std::optional<T> take_locked() {
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->items.clear();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace corvandel::daemon
