// The detector examines the line still arriving incrementally; here it is
// held against the plain definition over random output cut into random
// chunks.
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/agents/limits/limits.h"
#include "core/base/util/text.h"
#include "tests/support/plain_limit_detector.h"

namespace corvandel::limits {
namespace {

using model::AgentName;

// Pieces that make limit texts, their near misses, escapes of every kind
// (cut ones too), redraws, quoting and fences, multi-byte and invalid bytes.
const std::vector<std::string_view> kPieces = {
    "Claude AI usage limit reached", "5-hour limit", " reached", "You\xe2\x80\x99ve hit your ",
    "usage limit", "weekly limit", "insufficient_quota", "rate limit exceeded", "Rate limited",
    "maximum context length is 4096 tokens", "{\"type\":\"error\",\"x\":\"insufficient_quota\"}",
    "retry failed after 3 attempts: 429", "[rate_limit_exceeded]", "usage limit reached | 1705330800",
    "resets 3pm", "\x1b[2K", "\x1b[1G", "\x1b[12;1H", "\x1b[31m", "\x1b[0m", "\x1b[", "\x1b[3",
    "\x1b]0;title\x07", "\x1b]8;;https://x\x1b\\", "\x1b]0;", "\x1b]", "\x1b", "\x1b\\", "\x07",
    "\x1b(B", "\x1b(", "\x1b=", " ", "  ", "\t", "x", "working", "\xc3\xa9", "\xe2\x80\x94",
    "\xe3\x80\x80", "\xff", "\xe2\x82", "\r", "\n", "\r\n", "> ", "# ", "- ", "+ ", "// ", "```", "``",
    // Other agents' wording, and letters that match only when case is
    // ignored (the Kelvin sign, the long s), whole and cut.
    "exceeded your monthly quota", "You have exhausted your capacity", "Insufficient balance. Please add credits",
    "reached your free Grok Build usage limit", "Error: 429", "401 unauthorized", "token has expired",
    "in\xc5\xbfufficient_quota", "Claude AI u\xc5\xbf" "age limit reached", "\xe2\x84\xaa", "\xc5\xbf", "\xe2\x84",
    "to\xe2\x84\xaa" "en expired",
};

TEST(LimitDetectorIncremental, ReportsWhatReexaminingTheWholeTextReports) {
  const AgentName agents[] = {AgentName::Claude, AgentName::Codex,   AgentName::OpenCode, AgentName::Pi,
                              AgentName::Muse,   AgentName::Hermes,  AgentName::Agy,      AgentName::Copilot,
                              AgentName::Kilo,   AgentName::Grok};
  std::mt19937 random(20240115);
  for (int round = 0; round < 3000; ++round) {
    std::string output;
    const int pieces = std::uniform_int_distribution<int>(1, 80)(random);
    for (int i = 0; i < pieces; ++i) {
      output += kPieces[std::uniform_int_distribution<std::size_t>(0, kPieces.size() - 1)(random)];
    }
    const AgentName agent = agents[round % std::size(agents)];
    PlainDetector plain(agent);
    LimitDetector detector(agent);
    std::uint64_t now = 1'705'323'600;
    std::size_t at = 0;
    while (at < output.size()) {
      const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 24)(random);
      const std::string_view chunk = std::string_view(output).substr(at, size);
      now += std::uniform_int_distribution<int>(0, 4)(random) == 0 ? 45 : 0;
      const auto expected = plain.feed_at(chunk, now);
      const auto got = detector.feed_at(chunk, now);
      ASSERT_EQ(got, expected) << "round " << round << " at byte " << at << " of " << util::debug_quoted(output);
      at += chunk.size();
    }
  }
}

TEST(LimitDetectorIncremental, LinesFarPastTheCapStillReportBeforeTheirLineFeed) {
  constexpr std::uint64_t kNow = 1'705'323'600;
  // A screen redrawn in place for hundreds of kilobytes without a line
  // feed, then the agent's own wording after the last redraw.
  LimitDetector screen(AgentName::Claude);
  const std::string frame = "\x1b[12;1H\x1b[2K\x1b]0;claude\x07\x1b[36m\xe2\xa0\x8b\x1b[0m Thinking\xe2\x80\xa6 tokens: 1234";
  for (int i = 0; i < 5000; ++i) ASSERT_FALSE(screen.feed_at(frame, kNow)) << i;
  auto found = screen.feed_at("\x1b[12;1H\x1b[2K5-hour limit reached", kNow);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->matched, "5-hour limit reached");
  EXPECT_EQ(screen.pending().size(), 8192u);

  // A progress bar rewritten with carriage returns: the wording is the end
  // of the line still arriving.
  LimitDetector bar(AgentName::Codex);
  for (int i = 0; i < 5000; ++i) ASSERT_FALSE(bar.feed_at("\rDownloading  [=====>    ] 61%", kNow)) << i;
  auto quota = bar.feed_at("\rinsufficient_quota", kNow);
  ASSERT_TRUE(quota);
  EXPECT_EQ(quota->kind, LimitKind::QuotaExhausted);
}

}  // namespace
}  // namespace corvandel::limits
