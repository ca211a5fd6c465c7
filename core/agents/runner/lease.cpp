// The worker's side of the cancellation lease.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/agents/runner/runner.h"

namespace corvandel::automations::runner {

namespace {

constexpr size_t kChunk = 64;

// Until the end of the input or a read error. A stop of the owner (the
// worker is done) ends the wait without a verdict.
void read_until_end(const std::stop_token& stop, int input, std::atomic<bool>& cancelled) {
  char chunk[kChunk];
  while (true) {
    auto ready = util::wait_ready_or_stop(input, POLLIN, stop);
    if (ready && !*ready) return;
    if (!ready) break;
    const ssize_t n = ::read(input, chunk, sizeof chunk);
    if (n > 0) continue;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  cancelled.store(true, std::memory_order_release);
}

}  // namespace

Result<CancellationLease> cancellation_lease(int input, std::function<void()> ended) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  util::OwnedThread reader = TRY(util::OwnedThread::start(
      "corvandel-lease", [flag, input, ended = std::move(ended)](std::stop_token stop) {
        read_until_end(stop, input, *flag);
        if (ended && flag->load(std::memory_order_acquire)) ended();
      }));
  return CancellationLease(std::move(flag), std::move(reader));
}

}  // namespace corvandel::automations::runner
