/*
 * Pins how a finished agent run becomes one short failure message plus a flag for a usage limit.
 * reported_error() looks for an error in the JSON output, and failure() falls back from that to
 * standard error, then the last output line, then the exit status. failure_at() also takes the
 * current time, so reset times can be checked against a fixed clock. The limit tests share a
 * fixture that keeps the process in UTC, because the expected hours and weekdays are local times.
 */
#include "core/dot/brain/failure.h"

#include <gtest/gtest.h>

#include <time.h>

#include <optional>
#include <string>

#include "tests/support/test_support.h"

namespace corvandel::dot::brain::failure {
namespace {

using corvandel::model::AgentName;

TEST(ReportedError, TheLastJsonObjectSaysWhetherAndWhatFailed) {
  struct Case {
    std::string output;
    std::optional<std::string> expected;
  };
  // nullopt means no error was reported; an empty string means one was reported without words. In
  // the third row the result is blank, so the subtype is used, with its underscores turned into
  // spaces.
  const Case cases[] = {
      {R"({"type":"result","is_error":false,"result":"fine"})", std::nullopt},
      {R"({"type":"result","is_error":true,"result":"  Prompt is too long "})", "Prompt is too long"},
      {"progress\n{\"type\":\"system\"}\n{\"subtype\":\"error_max_turns\",\"result\":\" \"}\r\n", "error max turns"},
      {R"({"error":{"message":"bad key"},"message":"outer"})", "bad key"},
      {R"({"error":"plain text"})", "plain text"},
      {R"({"type":"error","message":"from the top"})", "from the top"},
      {R"({"error":null,"result":"fine"})", std::nullopt},
      {R"({"is_error":true})", ""},
      {"{\"is_error\":true,\"result\":\"older\"}\nnot json\n", "older"},
      {"not json at all", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(reported_error(c.output), c.expected) << c.output;
}

TEST(FailureDetail, ReportedErrorThenStandardErrorThenTheLastOutputLine) {
  EXPECT_EQ(failure(AgentName::Claude, "err text", R"({"is_error":true,"result":"reported"})", true, 1).detail,
            "reported");
  EXPECT_EQ(failure(AgentName::Claude, " err text\n", "line one\nline two\n\n", true, 1).detail, "err text");
  EXPECT_EQ(failure(AgentName::Claude, "", "line one\n  line two \n\n", true, 1).detail, "line two");
  EXPECT_EQ(failure(AgentName::Claude, "", "", true, 3).detail, "no output, exit status 3");
  // A blank standard error counts as none, and the false flag selects the signal wording, so the
  // -1 is not shown.
  EXPECT_EQ(failure(AgentName::Claude, " ", "", false, -1).detail, "no output, stopped by a signal");
}

TEST(FailureDetail, LongDetailsAreCutAt400Bytes) {
  const std::string exact(400, 'x');
  EXPECT_EQ(failure(AgentName::Codex, exact, "", true, 1).detail, exact);
  // At 401 bytes the first 400 stay and the marker follows them, so a cut detail is longer than
  // the limit.
  EXPECT_EQ(failure(AgentName::Codex, exact + "y", "", true, 1).detail, exact + " \xE2\x80\xA6[truncated]");
  // Never inside a character: a 2-byte character across the limit goes.
  const std::string across = std::string(399, 'x') + "\xC3\xA9";
  EXPECT_EQ(failure(AgentName::Codex, across, "", true, 1).detail, std::string(399, 'x') + " \xE2\x80\xA6[truncated]");
}

class LimitWording : public ::testing::Test {
 protected:
  // Local time follows a changed TZ once tzset() has run; tz_ is built with the fixture, before
  // SetUp().
  void SetUp() override { ::tzset(); }
  void TearDown() override {
    // The override must end before tzset() reads TZ again, or later tests in this process would
    // stay in UTC.
    tz_.reset();
    ::tzset();
  }

  std::optional<corvandel::testing::ScopedEnv> tz_{std::in_place, "TZ", "UTC"};
  // Monday 5 January 2026, 10:00 UTC.
  static constexpr std::int64_t kNow = 1767607200;
};

TEST_F(LimitWording, LimitsAreToldInPlainWordsWithTheirResetTime) {
  struct Case {
    AgentName agent;
    std::string err;
    std::string detail;
    bool limited;
  };
  // From kNow, 1767616200 is 9000 seconds ahead: 12:30 the same day, so no weekday. 1767690900 is
  // 83700 seconds ahead: 09:15 on Tuesday. 1767600000 is two hours past, so no reset time is told.
  const Case cases[] = {
      {AgentName::Claude, "Claude AI usage limit reached|1767616200", "Claude hit its usage limit, resets at 12:30", true},
      {AgentName::Claude, "Claude AI usage limit reached|1767690900", "Claude hit its usage limit, resets Tue 09:15",
       true},
      {AgentName::OpenCode, "Rate limit exceeded|1767600000", "OpenCode is rate limited", true},
      {AgentName::Codex, "error: insufficient_quota", "Codex used up its quota", true},
      {AgentName::Kilo, "Insufficient balance. Please add credits", "Kilo used up its quota", true},
      {AgentName::Copilot, "Error: token has expired", "Copilot needs you to sign in again", false},
      {AgentName::OpenCode, "maximum context length is 128000 tokens", "OpenCode ran out of context", false},
      {AgentName::Codex, "something else broke", "something else broke", false},
  };
  for (const Case& c : cases) {
    Failure told = failure_at(c.agent, c.err, "", true, 1, kNow);
    EXPECT_EQ(told.detail, c.detail) << c.err;
    EXPECT_EQ(told.limited, c.limited) << c.err;
  }
}

TEST_F(LimitWording, AReportedErrorInTheOutputCountsForTheLimit) {
  // The exit status is 0 and standard error is empty, so the limit can only be recognised from the
  // reported result.
  Failure told =
      failure_at(AgentName::Claude, "", R"({"is_error":true,"result":"Claude AI usage limit reached"})", true, 0, kNow);
  EXPECT_EQ(told.detail, "Claude hit its usage limit");
  EXPECT_TRUE(told.limited);
}

}  // namespace
}  // namespace corvandel::dot::brain::failure
