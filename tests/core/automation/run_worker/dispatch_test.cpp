// The three worker command lines: which lines are claimed and the first
// failure of a malformed one.
#include <gtest/gtest.h>

#include "core/automation/run_worker/run_worker.h"

namespace corvandel::automations::runner {
namespace {

using Args = std::vector<std::string>;
// Well formed, so rows that carry it get past the ID check and can fail on a different argument.
constexpr const char* kId = "5f0c8a51-2d6e-4c1f-9b7a-3e2d1c0b9a88";

// A marker counts only as the first argument and only in full: a plural, a shortened form or a
// marker in second place is left unclaimed, which dispatch_worker reports as nullopt.
TEST(WorkerCommandLine, OnlyTheThreeMarkersAreClaimed) {
  for (const Args& args : {Args{}, Args{"--corvandel-daemon"}, Args{"--corvandel-scheduler", "/s"},
                           Args{"/s", "--corvandel-automation-worker"}, Args{"--corvandel-automation-workers"},
                           Args{"--corvandel-github-pol", "/s"}}) {
    EXPECT_EQ(dispatch_worker(args), std::nullopt) << (args.empty() ? "" : args[0]);
  }
}

// The number of arguments is checked first, then the arguments from left to right. With three bad
// values after the store path, the poll line reports only the automation ID.
TEST(WorkerCommandLine, MalformedLinesFailWithTheirFirstFault) {
  const std::string a = "--corvandel-automation-worker";
  const std::string g = "--corvandel-github-poll";
  const std::string c = "--corvandel-conversation-worker";
  // This byte cannot occur in UTF-8, so the argument gets its own message, whereas readable text
  // such as "abc" gets the UUID reader's.
  const std::string bad("\xff");
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      {{a}, "Invalid automation worker invocation"},
      {{a, "/s"}, "Invalid automation worker invocation"},
      {{a, "/s", kId, "x"}, "Invalid automation worker invocation"},
      {{a, "/s", bad}, "Invalid run ID"},
      {{a, "/s", "abc"}, "invalid UUID: wrong length"},
      {{g, "/s", kId, "1"}, "Invalid GitHub poll worker invocation"},
      {{g, "/s", kId, "1", kId, "x"}, "Invalid GitHub poll worker invocation"},
      {{g, "/s", bad, bad, bad}, "Invalid automation ID"},
      {{g, "/s", "abc", "1", kId}, "invalid UUID: wrong length"},
      {{g, "/s", kId, bad, bad}, "Invalid automation version"},
      {{g, "/s", kId, "1.5", kId}, "invalid digit found in string"},
      {{g, "/s", kId, "1", bad}, "Invalid watch generation"},
      {{g, "/s", kId, "1", "abc"}, "invalid UUID: wrong length"},
      {{c, "/s", kId}, "Invalid conversation worker invocation"},
      {{c, "/s", bad, "1"}, "Invalid conversation ID"},
      {{c, "/s", kId, "0"}, "Invalid conversation turn"},
  };
  for (const Case& c : cases) {
    auto result = dispatch_worker(c.args);
    // The outer optional says that the line was claimed, the inner result that it failed; both are
    // needed before error() can be read.
    ASSERT_TRUE(result.has_value()) << c.error;
    ASSERT_FALSE(*result) << c.error;
    EXPECT_EQ(result->error().message(), c.error);
  }
}

}  // namespace
}  // namespace corvandel::automations::runner
