// How often a window loads its page again after the page's web process
// ended unasked (a crash, or the kernel's out-of-memory killer): a page
// that ends each time it loads would otherwise reload without end.
#pragma once

#include <chrono>
#include <deque>

namespace corvandel::shell {

class PageRestarts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMost = 3;
  static constexpr Clock::duration kSpan = std::chrono::minutes(1);

  // Whether the page may load again at `now`: fewer than kMost restarts in
  // the kSpan before it. An allowed restart counts.
  bool allow(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= kSpan) recent_.pop_front();
    if (static_cast<int>(recent_.size()) >= kMost) return false;
    recent_.push_back(now);
    return true;
  }

 private:
  std::deque<Clock::time_point> recent_;
};

}  // namespace corvandel::shell
