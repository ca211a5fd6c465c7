// The worker's side of the cancellation lease, over a pipe the test holds
// as the scheduler would.
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/agents/runner/runner.h"
#include "core/base/util/fd.h"
#include "tests/support/test_support.h"

namespace corvandel::automations::runner {
namespace {

util::Pipe pipe_or_die() {
  auto made = util::make_pipe();
  if (!made) throw std::runtime_error(made.error().full_message());
  return std::move(*made);
}

TEST(CancellationLease, BytesOnTheLeaseAreIgnoredAndItsEndCancels) {
  util::Pipe lease_pipe = pipe_or_die();
  auto lease = cancellation_lease(lease_pipe.read.get());
  ASSERT_TRUE(lease) << lease.error().full_message();
  // More than one chunk: the reader throws them away and goes on.
  const std::string noise(1000, 'x');
  ASSERT_TRUE(util::write_all(lease_pipe.write.get(), noise.data(), noise.size()));
  EXPECT_FALSE(lease->cancelled());
  lease_pipe.write.reset();
  corvandel::testing::wait_until([&] { return lease->cancelled(); });
  EXPECT_TRUE(lease->flag().load());
}

TEST(CancellationLease, AnInputThatIsAlreadyOverCancelsAtOnce) {
  util::Pipe lease_pipe = pipe_or_die();
  lease_pipe.write.reset();
  auto lease = cancellation_lease(lease_pipe.read.get());
  ASSERT_TRUE(lease) << lease.error().full_message();
  corvandel::testing::wait_until([&] { return lease->cancelled(); });
}

TEST(CancellationLease, ALeaseDroppedWhileHeldStopsItsReaderWithoutCancelling) {
  util::Pipe lease_pipe = pipe_or_die();
  {
    auto lease = cancellation_lease(lease_pipe.read.get());
    ASSERT_TRUE(lease) << lease.error().full_message();
    EXPECT_FALSE(lease->cancelled());
  }  // joins its reader, which waits on a pipe still open
  SUCCEED();
}

}  // namespace
}  // namespace corvandel::automations::runner
