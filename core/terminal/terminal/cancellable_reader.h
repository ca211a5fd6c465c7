// A reader of a terminal's output that a stop flag ends, for a reader
// whose end is decided elsewhere: the desktop's tab reader, whose exit
// waiter decides when the tab has ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "core/terminal/terminal/pty_process.h"

namespace corvandel::terminal {

// A terminal reader that a stop flag ends within 50 ms: it waits for output
// with a time-out rather than blocking in the read, so ending a tab never
// depends on the program writing more.
class CancellablePtyReader {
 public:
  // `stop` is the output control's stop flag, read with acquire ordering.
  [[nodiscard]] static Result<CancellablePtyReader> create(PtyReader reader, const PtyMaster& master,
                                                           std::shared_ptr<const std::atomic<bool>> stop);

  // 0 at the end of the output or once the stop flag is set.
  [[nodiscard]] Result<std::size_t> read(std::span<char> buffer);

 private:
  CancellablePtyReader(PtyReader reader, std::shared_ptr<const std::atomic<bool>> stop, util::UniqueFd fd)
      : reader_(std::move(reader)), stop_(std::move(stop)), fd_(std::move(fd)) {}
  bool stopped() const { return stop_->load(std::memory_order_acquire); }

  PtyReader reader_;
  std::shared_ptr<const std::atomic<bool>> stop_;
  util::UniqueFd fd_;
};

}  // namespace corvandel::terminal
