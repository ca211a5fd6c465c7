/*
 * Passes byte chunks from many senders to one receiver, letting a sender write directly when
 * nothing is ahead of it. Sender and Receiver share ownership of one InputChannel, whose mutex
 * guards the queue, the sender count and the flags. The two writing flags keep direct and queued
 * writes from overlapping, which preserves the order.
 */
#include "src/terminals/input_channel.h"

namespace corvandel::terminals {

std::pair<InputChannel::Sender, InputChannel::Receiver> InputChannel::create(WriteNow write_now) {
  auto channel = std::make_shared<InputChannel>();
  channel->write_now_ = std::move(write_now);
  return {Sender(channel), Receiver(channel)};
}

void InputChannel::put(std::string chunk, std::unique_lock<std::mutex>& lock) {
  // An empty queue is not enough: the receiver may still be writing the chunk it took last.
  if (!write_now_ || !chunks_.empty() || receiver_writing_ || sender_writing_ || chunk.empty()) {
    chunks_.push_back(std::move(chunk));
    return;
  }
  // Set before unlocking, so that sends during the write queue up and receive() holds back.
  sender_writing_ = true;
  lock.unlock();
  std::optional<std::size_t> written = write_now_(chunk);
  lock.lock();
  sender_writing_ = false;
  // A failed write erases nothing; if 2 bytes of "hello" were taken, "llo" remains.
  chunk.erase(0, written.value_or(0));
  // Ahead of anything queued meanwhile: those bytes were sent later.
  if (!chunk.empty() && !receiver_gone_) chunks_.push_front(std::move(chunk));
}

InputChannel::Sender::Sender(std::shared_ptr<InputChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex_);
  ++channel_->senders_;
}

InputChannel::Sender::Sender(const Sender& other) : channel_(other.channel_) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex_);
  ++channel_->senders_;
}

InputChannel::Sender& InputChannel::Sender::operator=(const Sender& other) {
  // The copy is counted before the old channel is dropped.
  if (this != &other) *this = Sender(other);
  return *this;
}

InputChannel::Sender& InputChannel::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    drop();
    // The count moves along with the pointer, so senders_ stays unchanged.
    channel_ = std::move(other.channel_);
  }
  return *this;
}

InputChannel::Sender::~Sender() { drop(); }

void InputChannel::Sender::drop() {
  if (!channel_) return;
  bool last = false;
  {
    std::lock_guard lock(channel_->mutex_);
    last = --channel_->senders_ == 0;
  }
  // Only the last sender's end concerns the receiver: every keystroke's
  // copy of the sender goes, and must not wake it.
  if (last) channel_->ready_.notify_all();
  channel_.reset();
}

bool InputChannel::Sender::send(std::string chunk) const {
  if (!channel_) return false;
  bool queued = false;
  {
    std::unique_lock lock(channel_->mutex_);
    if (channel_->receiver_gone_) return false;
    channel_->put(std::move(chunk), lock);
    // Also true for chunks others queued during the direct write; their wake-ups found
    // sender_writing_ set, so this send must notify again.
    queued = !channel_->chunks_.empty();
  }
  // A keystroke the terminal took at once leaves the receiver nothing to
  // do: waking its thread would only compete with the key's way back.
  if (queued) channel_->ready_.notify_one();
  return true;
}

InputChannel::Receiver& InputChannel::Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    drop();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

InputChannel::Receiver::~Receiver() { drop(); }

void InputChannel::Receiver::drop() {
  if (!channel_) return;
  // The local pointer outlives the lock, so the mutex still exists when it is unlocked.
  std::shared_ptr<InputChannel> channel = std::move(channel_);
  std::lock_guard lock(channel->mutex_);
  channel->receiver_gone_ = true;
  channel->chunks_.clear();
}

std::optional<std::string> InputChannel::Receiver::receive() {
  if (!channel_) return std::nullopt;
  std::unique_lock lock(channel_->mutex_);
  // Asking for the next chunk is what declares the previous one written.
  channel_->receiver_writing_ = false;
  channel_->ready_.wait(lock, [&] {
    if (channel_->sender_writing_) return false;
    return !channel_->chunks_.empty() || channel_->senders_ == 0;
  });
  // Empty here means that no sender is left.
  if (channel_->chunks_.empty()) return std::nullopt;
  std::string chunk = std::move(channel_->chunks_.front());
  channel_->chunks_.pop_front();
  // Set under the same lock as the pop, or a direct write could overtake this chunk.
  channel_->receiver_writing_ = true;
  return chunk;
}

}  // namespace corvandel::terminals
