/*
 * Turns the phrases that show an agent has hit a limit into compiled regexes, each tied to a limit
 * kind and a confidence. The rows are constant text; the first call of SignatureTable::rows
 * compiles them in table order, and later calls return the same vector. The line search in
 * unterminated.cpp returns the first applicable row that matches, so a row's place decides what is
 * reported.
 */
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/agents/limits/limits.h"

namespace corvandel::limits {

namespace {

using model::AgentName;

struct Row {
  std::uint8_t agent;
  LimitKind kind;
  Confidence confidence;
  // In unterminated.cpp, first_byte takes the character right after a leading "(?i)" as the one
  // byte a match can start with: "(?i)5-hour limit reached" gives '5', and text without a '5' is
  // then not searched. So a pattern whose first character is a letter or digit must not make it
  // optional or add a top-level alternative that starts otherwise.
  std::string_view pattern;
};

constexpr std::uint8_t own(AgentName agent) { return static_cast<std::uint8_t>(agent); }

constexpr LimitKind kUsage = LimitKind::UsageLimit;
constexpr LimitKind kRate = LimitKind::RateLimit;
constexpr LimitKind kQuota = LimitKind::QuotaExhausted;
constexpr LimitKind kContext = LimitKind::ContextFull;
constexpr LimitKind kAuth = LimitKind::AuthExpired;
// Only agents' own rows carry this. Before a line feed, find_before_line_end tries rows up to the
// last High one that applies: the first three for Claude, none for Muse, whose own row is Medium.
// A generic row raised to High would extend that range for every agent.
constexpr Confidence kHigh = Confidence::High;
constexpr Confidence kMedium = Confidence::Medium;

// Searched in this order: each agent's own wording first, the generic
// phrases of every provider last.
constexpr std::array<Row, 28> kRows{{
    {own(AgentName::Claude), kUsage, kHigh, R"re((?i)claude ai usage limit reached)re"},
    {own(AgentName::Claude), kUsage, kHigh, R"re((?i)5-hour limit reached)re"},
    {own(AgentName::Claude), kUsage, kHigh, R"re((?i)you.ve hit your (?:weekly|session|daily|opus|sonnet) limit)re"},
    {own(AgentName::Codex), kUsage, kHigh, R"re((?i)you.ve hit your usage limit)re"},
    {own(AgentName::Codex), kQuota, kHigh, R"re((?i)insufficient_quota)re"},
    {own(AgentName::OpenCode), kRate, kHigh, R"re((?i)rate limit exceeded)re"},
    {own(AgentName::OpenCode), kContext, kHigh, R"re((?i)maximum context length is \d+ tokens)re"},
    {own(AgentName::OpenCode), kQuota, kHigh,
     R"re((?i)^\{"type":"error",.*(?:"type":"provider\.quota"|insufficient_quota|quota.*"status":429|"status":429.*quota))re"},
    {own(AgentName::OpenCode), kRate, kHigh,
     R"re((?i)^\{"type":"error",.*(?:"type":"provider\.rate-limit"|rate_limit_exceeded))re"},
    {own(AgentName::Agy), kQuota, kHigh, R"re((?i)resource_exhausted)re"},
    {own(AgentName::Agy), kQuota, kHigh, R"re((?i)you have exhausted your capacity)re"},
    {own(AgentName::Pi), kRate, kHigh, R"re((?i)retry failed after \d+ attempts.*(429|rate_limit_exceeded))re"},
    {own(AgentName::Goose), kContext, kHigh, R"re((?i)context length exceeded)re"},
    {own(AgentName::Copilot), kQuota, kHigh, R"re((?i)exceeded your premium request allowance)re"},
    {own(AgentName::Copilot), kQuota, kHigh, R"re((?i)exceeded your monthly quota)re"},
    {own(AgentName::Muse), kRate, kMedium, R"re((?i)\[rate_limit_exceeded\])re"},
    {own(AgentName::Kilo), kQuota, kHigh, R"re((?i)insufficient balance\.?\s*please add credits)re"},
    {own(AgentName::Kimi), kQuota, kHigh, R"re((?i)exceeded_current_quota_error)re"},
    {own(AgentName::Grok), kUsage, kHigh, R"re((?i)reached your (free )?grok build usage limit)re"},
    {own(AgentName::Grok), kQuota, kHigh,
     R"re((?i)used all available credits or reached its monthly spending limit)re"},
    {kAnyAgent, kUsage, kMedium, R"re((?i)usage limit reached)re"},
    {kAnyAgent, kRate, kMedium, R"re((?i)rate limit(?:s|ed)?\b)re"},
    {kAnyAgent, kQuota, kMedium, R"re((?i)quota exceeded)re"},
    {kAnyAgent, kRate, kMedium,
     R"re((?i)(?:\(429\)|\b429\s+too many requests\b|\bhttp\S*\s+429\b|\berror\s*:?\s*429\b|\bstatus\s*:?\s*429\b))re"},
    {kAnyAgent, kAuth, kMedium, R"re((?i)please log in again)re"},
    {kAnyAgent, kAuth, kMedium, R"re((?i)\bauthentication required\b)re"},
    {kAnyAgent, kAuth, kMedium, R"re((?i)token (?:has )?expired)re"},
    {kAnyAgent, kAuth, kMedium, R"re((?i)\b401\b[\s:-]*unauthorized\b)re"},
}};

// The patterns are part of the program: one that does not compile is a
// programming error, so the process stops at first use.
std::vector<Signature> compile_rows() {
  // The order of kRows must survive here, since unterminated.cpp pairs its per-row data with these
  // rows by index.
  std::vector<Signature> rows;
  rows.reserve(kRows.size());
  for (const Row& row : kRows) {
    rows.push_back(Signature{util::Regex::compile_builtin(row.pattern, "statically valid limit signature pattern",
                                                          util::Regex::kGrowing),
                             row.agent, row.kind, row.confidence});
  }
  return rows;
}

}  // namespace

bool Signature::applies_to(AgentName agent) const { return this->agent == kAnyAgent || this->agent == own(agent); }

const std::vector<Signature>& SignatureTable::rows() const {
  // Initialised once even if threads race; the vector never changes afterwards, so pointers to its
  // rows stay valid.
  static const std::vector<Signature> rows = compile_rows();
  return rows;
}

bool SignatureTable::has_own_signature(AgentName agent) const {
  for (const Signature& row : rows()) {
    // Generic rows don't count here, though applies_to accepts them for every agent.
    if (row.agent == own(agent)) return true;
  }
  return false;
}

}  // namespace corvandel::limits
