/*
 * Holds the signature table to concrete texts: for each row a message it must recognise and a
 * close variant that no row may recognise. Each pair goes through find_signature, which shows
 * which row wins, and then through a LimitDetector, which shows that the row's kind and confidence
 * reach the reported event. Further tests check that no row lacks a case and that rows stay with
 * their own agent or apply to all. Row numbers count from 1 throughout, while SIGNATURES is
 * indexed from 0.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/agents/limits/detection.h"
#include "core/agents/limits/limits.h"

namespace corvandel::limits {
namespace {

using model::AgentName;

// The table row (counted from 1) that a text matches for an agent, 0 for
// none.
std::size_t row_found(AgentName agent, const std::string& text) {
  // The subtraction is valid only because the returned pointer refers to an element of SIGNATURES
  // itself; a pointer to a copy would give a meaningless row.
  const Signature* row = find_signature(agent, text);
  return row == nullptr ? 0 : static_cast<std::size_t>(row - &SIGNATURES[0]) + 1;
}

// One row's expectations. A row may have several cases, as 8 and 24 do, when its pattern accepts
// quite different texts.
struct SignatureCase {
  std::size_t row;
  AgentName agent;  // rows of any agent are fed as hermes, which has none of its own
  LimitKind kind;
  Confidence confidence;
  const char* positive;
  const char* near_miss;
};

constexpr LimitKind kUsage = LimitKind::UsageLimit;
constexpr LimitKind kRate = LimitKind::RateLimit;
constexpr LimitKind kQuota = LimitKind::QuotaExhausted;
constexpr LimitKind kContext = LimitKind::ContextFull;
constexpr LimitKind kAuth = LimitKind::AuthExpired;
constexpr Confidence kHigh = Confidence::High;
constexpr Confidence kMedium = Confidence::Medium;

// A near miss has to escape the shared rows as well as the agent's own. "rate-limit exceeded" for
// row 6 therefore has a hyphen: with a space it would still be found by row 22. Several near
// misses only lengthen a number, such as 4290, 1429 and 4011, to show that 429 and 401 must stand
// alone. For row 8 the word "log" before the brace is enough, since the JSON must begin the text,
// while its keys may be in any case.
const SignatureCase kCases[] = {
    {1, AgentName::Claude, kUsage, kHigh, "Claude AI usage limit reached", "Claude AI usage limit nearly reached"},
    {2, AgentName::Claude, kUsage, kHigh, "5-hour limit reached ∙ resets 3pm", "5 hour limit reached"},
    {3, AgentName::Claude, kUsage, kHigh, "You’ve hit your Opus limit", "You've hit your monthly limit"},
    {4, AgentName::Codex, kUsage, kHigh, "You've hit your usage limit. Upgrade to Pro", "You've hit your usage cap"},
    {5, AgentName::Codex, kQuota, kHigh, R"(stream error: {"code":"insufficient_quota"})", "insufficient quota"},
    {6, AgentName::OpenCode, kRate, kHigh, "AI_APICallError: Rate limit exceeded", "rate-limit exceeded"},
    {7, AgentName::OpenCode, kContext, kHigh, "maximum context length is 128000 tokens",
     "maximum context length is unknown tokens"},
    {8, AgentName::OpenCode, kQuota, kHigh, R"({"type":"error","error":{"type":"provider.quota"}})",
     R"(log {"type":"error","error":{"type":"provider.quota"}})"},
    {8, AgentName::OpenCode, kQuota, kHigh, R"({"TYPE":"error","data":{"status":429,"message":"Quota"}})",
     R"({"type":"error","data":{"status":500,"message":"quota"}})"},
    {9, AgentName::OpenCode, kRate, kHigh, R"({"type":"error","error":{"type":"provider.rate-limit"}})",
     R"({"type":"info","error":{"type":"provider.rate-limit"}})"},
    {10, AgentName::Agy, kQuota, kHigh, "RESOURCE_EXHAUSTED: quota exceeded", "resource exhausted"},
    {11, AgentName::Agy, kQuota, kHigh, "You have exhausted your capacity on this model",
     "You have almost exhausted your capacity"},
    {12, AgentName::Pi, kRate, kHigh, "Retry failed after 3 attempts: 429 Too Many Requests",
     "Retry failed after 3 attempts: 500 Internal Server Error"},
    {13, AgentName::Goose, kContext, kHigh, "Context length exceeded", "context length nearly exceeded"},
    {14, AgentName::Copilot, kQuota, kHigh, "You have exceeded your premium request allowance.",
     "You have exceeded your standard request allowance."},
    {15, AgentName::Copilot, kQuota, kHigh, "You have exceeded your monthly quota",
     "You have exceeded your monthly budget"},
    {16, AgentName::Muse, kRate, kMedium, "[rate_limit_exceeded] slow down", "rate_limit_exceeded slow down"},
    {17, AgentName::Kilo, kQuota, kHigh, "Insufficient balance.Please add credits",
     "Insufficient balance, please add credits"},
    {18, AgentName::Kimi, kQuota, kHigh, "Error code: 429 - exceeded_current_quota_error",
     "exceeded current quota error"},
    {19, AgentName::Grok, kUsage, kHigh, "You've reached your free Grok Build usage limit",
     "You've reached your Grok usage limit"},
    {20, AgentName::Grok, kQuota, kHigh, "Team used all available credits or reached its monthly spending limit",
     "Team used all available credits"},
    {21, AgentName::Hermes, kUsage, kMedium, "Usage limit reached", "usage limit almost reached"},
    {22, AgentName::Hermes, kRate, kMedium, "Rate limited, retrying", "rate limiter initialised"},
    {23, AgentName::Hermes, kQuota, kMedium, "Quota exceeded for requests", "quota nearly exceeded"},
    {24, AgentName::Hermes, kRate, kMedium, "request failed (429)", "request failed (4290)"},
    {24, AgentName::Hermes, kRate, kMedium, "429 Too Many Requests", "1429 Too Many Requests"},
    {24, AgentName::Hermes, kRate, kMedium, "HTTP/1.1 429", "HTTP/1.1 4290"},
    {24, AgentName::Hermes, kRate, kMedium, "Error: 429", "error 4290 rows"},
    {24, AgentName::Hermes, kRate, kMedium, "status 429", "status 42"},
    {25, AgentName::Hermes, kAuth, kMedium, "Session ended. Please log in again.", "Please log in"},
    {26, AgentName::Hermes, kAuth, kMedium, "Authentication required", "authentication requirements"},
    {27, AgentName::Hermes, kAuth, kMedium, "OAuth token has expired", "token will expire soon"},
    {28, AgentName::Hermes, kAuth, kMedium, "401 - Unauthorized", "4011 unauthorized"},
};

TEST(SignatureTable, EachRowMatchesItsPositiveAndNotItsNearMiss) {
  for (const SignatureCase& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "row " << c.row << " for " << model::id(c.agent) << ": " << c.positive);
    // Some positives would also suit a shared row, and the agent's own row must win.
    // "RESOURCE_EXHAUSTED: quota exceeded" is row 10 for Agy, although "quota exceeded" alone is
    // row 23 for an agent without such a row.
    EXPECT_EQ(row_found(c.agent, c.positive), c.row);
    EXPECT_EQ(row_found(c.agent, c.near_miss), 0u) << c.near_miss;

    // Reading the table directly ties the kind and confidence to the row itself, so a wrong value
    // there is told apart from one lost on the way through the detector.
    const Signature& row = SIGNATURES[c.row - 1];
    EXPECT_EQ(row.kind, c.kind);
    EXPECT_EQ(row.confidence, c.confidence);

    LimitDetector detector(c.agent);
    // The line feed completes the line. The time passed in is arbitrary and must come back
    // unchanged as detected_at_unix.
    auto event = detector.feed_at(std::string(c.positive) + "\n", 100);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->kind, c.kind);
    EXPECT_EQ(event->confidence, c.confidence);
    EXPECT_EQ(event->agent, c.agent);
    EXPECT_EQ(event->source, LimitSource::PtyPattern);
    // The event carries the whole line, not just the part the pattern covers: "Session ended.
    // Please log in again." keeps its first sentence.
    EXPECT_EQ(event->matched, c.positive);
    EXPECT_EQ(event->detected_at_unix, 100u);
    // A fresh detector is used, so nothing left from the positive text can affect the result.
    EXPECT_FALSE(LimitDetector(c.agent).feed_at(std::string(c.near_miss) + "\n", 100).has_value());
  }
}

TEST(SignatureTable, EveryRowIsCovered) {
  // The count is fixed on purpose: adding or removing a row fails here until the cases and row
  // numbers in this file are brought into line. Inserting a row in the middle shifts the number of
  // each row after it.
  ASSERT_EQ(SIGNATURES.size(), 28u);
  std::vector<bool> covered(SIGNATURES.size(), false);
  for (const SignatureCase& c : kCases) covered[c.row - 1] = true;
  for (std::size_t row = 0; row < covered.size(); ++row) EXPECT_TRUE(covered[row]) << "row " << row + 1;
}

TEST(SignatureTable, RowsApplyToTheirOwnAgentOrToAll) {
  struct Cross {
    AgentName agent;
    const char* text;
    std::size_t row;
  };
  // The same words can give different rows. "rate limit exceeded" is row 6 for OpenCode but the
  // shared row 22 for Codex. Claude's own message falls to the shared row 21 under Hermes, and
  // "insufficient_quota", known only to Codex's row, gives nothing there.
  const Cross cases[] = {
      {AgentName::Codex, "rate limit exceeded", 22},
      {AgentName::OpenCode, "rate limit exceeded", 6},
      {AgentName::Hermes, "Claude AI usage limit reached", 21},
      {AgentName::Hermes, "insufficient_quota", 0},
      {AgentName::Claude, "RESOURCE_EXHAUSTED", 0},
      {AgentName::Kimi, "401 unauthorized", 28},
  };
  for (const Cross& c : cases) EXPECT_EQ(row_found(c.agent, c.text), c.row) << model::id(c.agent) << ": " << c.text;

  for (AgentName agent : model::ALL_AGENTS) {
    EXPECT_EQ(SIGNATURES.has_own_signature(agent), agent != AgentName::Hermes) << model::id(agent);
  }
  for (std::size_t row = 0; row < SIGNATURES.size(); ++row) {
    // Rows 1 to 20 belong to a single agent and rows 21 to 28 to all. This order matters when rows
    // are added: an agent's own row goes before the shared block, so index 20 is the first shared
    // one.
    EXPECT_EQ(SIGNATURES[row].agent == kAnyAgent, row >= 20) << "row " << row + 1;
  }
}

}  // namespace
}  // namespace corvandel::limits
