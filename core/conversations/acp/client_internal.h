// Internal to the ACP conversation client: the hand-over of the adapter's
// lines from the reader thread to the turn's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/base/util/error.h"
#include "core/conversations/acp/acp_transport.h"
#include "core/conversations/acp/framing.h"

namespace corvandel::conversations::transport::acp {

// What the reader has read and the turn not yet taken, oldest first. It
// holds a few lines at most, so an agent that writes faster than the turn
// records waits for its pipe instead of filling memory.
class Client::Lines {
 public:
  static constexpr std::size_t kHeld = 16;

  // Waits for room; false when a stop was requested first.
  bool push(Result<::corvandel::acp::Frame> frame, const std::stop_token& stop);
  // The oldest line, waiting up to `wait` for one.
  std::optional<Result<::corvandel::acp::Frame>> pop_for(std::chrono::milliseconds wait);

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Result<::corvandel::acp::Frame>> frames_;
};

}  // namespace corvandel::conversations::transport::acp
