// The conversation worker's command line: which lines it claims and the
// first failure of a malformed one (the failure line of the process names
// only its category, so the words are checked here).
#include <gtest/gtest.h>

#include "core/conversations/worker/worker.h"

namespace corvandel::conversations::worker {
namespace {

using Args = std::vector<std::string>;
// A well-formed id, so that the cases using it get past the id check and fail on the turn or on
// the number of arguments.
constexpr const char* kId = "5f0c8a51-2d6e-4c1f-9b7a-3e2d1c0b9a88";

// A line is claimed when its first argument is the whole marker; a marker in second place or with
// a letter added does not count.
TEST(ConversationWorkerCommandLine, OnlyItsMarkerIsClaimed) {
  for (const Args& args : {Args{}, Args{"--corvandel-daemon"}, Args{"--corvandel-automation-worker", "/s", kId},
                           Args{"/s", "--corvandel-conversation-worker"}, Args{"--corvandel-conversation-workers"}}) {
    EXPECT_EQ(dispatch_conversation_worker(args), std::nullopt) << (args.empty() ? "" : args[0]);
  }
}

// The number of arguments is checked first, then the id, then the turn: "abc" with turn "x" is
// wrong twice and reports the id. The byte 0xff is not valid UTF-8 and fails before any parsing. 0
// and -1 parse as numbers but are refused afterwards, so turns begin at 1.
TEST(ConversationWorkerCommandLine, MalformedLinesFailWithTheirFirstFault) {
  const std::string m = "--corvandel-conversation-worker";
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      {{m}, "Invalid conversation worker invocation"},
      {{m, "/s", kId}, "Invalid conversation worker invocation"},
      {{m, "/s", kId, "1", "2"}, "Invalid conversation worker invocation"},
      {{m, "/s", std::string("\xff"), "x"}, "Invalid conversation ID"},
      {{m, "/s", "abc", "x"}, "invalid UUID: wrong length"},
      {{m, "/s", kId, std::string("\xff")}, "Invalid conversation turn"},
      {{m, "/s", kId, "one"}, "invalid digit found in string"},
      {{m, "/s", kId, ""}, "cannot parse integer from empty string"},
      {{m, "/s", kId, "99999999999999999999"}, "number too large to fit in target type"},
      {{m, "/s", kId, "0"}, "Invalid conversation turn"},
      {{m, "/s", kId, "-1"}, "Invalid conversation turn"},
  };
  for (const Case& c : cases) {
    auto result = dispatch_conversation_worker(c.args);
    // The outer optional says the line was claimed, the inner result that it failed.
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result) << c.error;
    EXPECT_EQ(result->error().message(), c.error);
  }
}

}  // namespace
}  // namespace corvandel::conversations::worker
