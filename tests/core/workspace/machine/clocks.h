// A clock for the machine hours' clock thread that the test moves, so that
// no test sleeps for the meter's minute.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/workspace/machine/usage.h"

namespace corvandel::machine::usage::testing {

// Each wait of the clock thread ends when the test releases it (or the
// thread is stopped); the test can wait until the thread waits again,
// which means the tick in between is done. Never released, it never ticks.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t now) : now_(now) {}

  std::int64_t now_ms() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool wait(std::chrono::milliseconds period, const std::stop_token& stop) override {
    std::unique_lock lock(mutex_);
    periods_.push_back(period);
    std::uint64_t ticket = ++waits_;
    changed_.notify_all();
    return changed_.wait(lock, stop, [&] { return released_ >= ticket; });
  }

  void set(std::int64_t now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }
  // Moves the time and ends the thread's current wait.
  void release_at(std::int64_t now) {
    std::lock_guard lock(mutex_);
    now_ = now;
    ++released_;
    changed_.notify_all();
  }
  // Until the clock thread has begun its n-th wait.
  void await_wait(std::uint64_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waits_ >= n; });
  }
  std::vector<std::chrono::milliseconds> periods() {
    std::lock_guard lock(mutex_);
    return periods_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::int64_t now_;
  std::uint64_t waits_ = 0;
  std::uint64_t released_ = 0;
  std::vector<std::chrono::milliseconds> periods_;
};

}  // namespace corvandel::machine::usage::testing
