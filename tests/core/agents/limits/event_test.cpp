/*
 * Checks the JSON form of a LimitEvent in both directions, then the order of Confidence values and
 * the text an event prints to a stream. One sample event is the common base: tests change a field
 * of it, or a piece of its written text, and compare the outcome. Writing goes through
 * ordered_json and compact output, reading through the strict parser and then read_limit_event.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/agents/limits/limits.h"
#include "core/agents/limits/limits_internal.h"
#include "core/base/util/json.h"

namespace corvandel::limits {
namespace {

using model::AgentName;

LimitEvent sample_event() {
  // Values are given by position and must follow the declared order of LimitEvent. The two times
  // differ, which lets a later test replace one of them in the written text without touching the
  // other.
  return LimitEvent{AgentName::Claude,   LimitKind::RateLimit, LimitSource::PtyPattern, Confidence::High,
                    std::uint64_t{1700000000}, "Rate limit exceeded", 1699990000};
}

// ordered_json keeps keys in the order they were added. The plain json type sorts them by name,
// which would break the exact comparisons below.
std::string written(const LimitEvent& event) { return util::to_compact(nlohmann::ordered_json(event)); }

// A text can fail in the parser or in the event reader; both come back as the same kind of error
// result.
Result<LimitEvent> read_text(const std::string& text) {
  auto document = util::parse_strict(text);
  if (!document) return fail(std::move(document).error());
  return read_limit_event(*document);
}

TEST(LimitEventJson, WritesTheSevenKeysInOrder) {
  EXPECT_EQ(written(sample_event()),
            R"({"agent":"claude","kind":"rate_limit","source":"pty_pattern","confidence":"high",)"
            R"("resetsAtUnix":1700000000,"matched":"Rate limit exceeded","detectedAtUnix":1699990000})");

  // A missing reset time is written as an explicit null rather than left out, and null reads back
  // as no value.
  LimitEvent without_reset = sample_event();
  without_reset.resets_at_unix.reset();
  const std::string text = written(without_reset);
  EXPECT_NE(text.find(R"("resetsAtUnix":null)"), std::string::npos) << text;
  EXPECT_EQ(read_text(text), without_reset);

  EXPECT_EQ(util::to_compact(nlohmann::ordered_json(std::optional<LimitEvent>())), "null");
  // Null is a successful read of no event, so the outer result has a value while the optional
  // inside it is empty.
  auto absent = read_optional_limit_event(nlohmann::json(nullptr));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

TEST(LimitEventJson, ReadsKeysInAnyOrderIgnoringExtrasAndMissingReset) {
  auto read = read_text(
      R"({"detectedAtUnix":1699990000,"extra":[1,2],"matched":"Rate limit exceeded","confidence":"high",)"
      R"("source":"pty_pattern","kind":"rate_limit","resetsAtUnix":1700000000,"agent":"claude"})");
  ASSERT_TRUE(read.has_value()) << read.error().full_message();
  EXPECT_EQ(*read, sample_event());
  // Writing the event again restores the usual key order and drops the extra key, so input order
  // leaves no trace.
  EXPECT_EQ(written(*read), written(sample_event()));

  // Leaving out resetsAtUnix altogether is accepted and means the same as null.
  auto without_key = read_text(
      R"({"agent":"hermes","kind":"auth_expired","source":"pty_pattern","confidence":"medium",)"
      R"("matched":"x","detectedAtUnix":5})");
  ASSERT_TRUE(without_key.has_value()) << without_key.error().full_message();
  EXPECT_FALSE(without_key->resets_at_unix.has_value());
}

TEST(LimitEventJson, EveryVocabularyValueRoundTrips) {
  // The loops cover 5 x 3 x 2 = 30 combinations. The lists are written by hand, so a new
  // enumerator is not covered until it is added here.
  for (LimitKind kind : {LimitKind::UsageLimit, LimitKind::RateLimit, LimitKind::QuotaExhausted,
                         LimitKind::ContextFull, LimitKind::AuthExpired}) {
    for (LimitSource source : {LimitSource::PtyPattern, LimitSource::ExitCode, LimitSource::UsageSnapshot}) {
      for (Confidence confidence : {Confidence::Medium, Confidence::High}) {
        LimitEvent event = sample_event();
        event.agent = AgentName::Grok;
        event.kind = kind;
        event.source = source;
        event.confidence = confidence;
        const std::string text = written(event);
        auto read = read_text(text);
        ASSERT_TRUE(read.has_value()) << text << ": " << read.error().full_message();
        EXPECT_EQ(*read, event);
        EXPECT_EQ(written(*read), text);
      }
    }
  }
}

TEST(LimitEventJson, UnreadableRecords) {
  const std::string good = written(sample_event());
  // Replaces the first occurrence in the good text. If the pattern is not there, find returns npos
  // and replace throws, so an outdated pattern stops the test instead of quietly checking an
  // unchanged record.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    std::string why;
  };
  // Each of the edited rows breaks one thing in a record that otherwise reads well. Names must
  // match in case, and agent and matched are required, unlike resetsAtUnix. 18446744073709551616
  // is 2^64, one more than an unsigned 64-bit value can hold.
  const Case cases[] = {
      {with(R"("rate_limit")", R"("Rate_Limit")"), "kind with other capitals"},
      {with(R"("high")", R"("low")"), "confidence low"},
      {with(R"("pty_pattern")", R"("exit")"), "source exit"},
      {with(R"("claude")", R"("Claude")"), "agent with capitals"},
      {with(R"("matched":"Rate limit exceeded",)", ""), "matched missing"},
      {with(R"("agent":"claude",)", ""), "agent missing"},
      {with(R"("agent":"claude",)", R"("agent":"claude","agent":"codex",)"), "agent repeated"},
      {with("1700000000", "-1"), "negative reset"},
      {with("1700000000", "18446744073709551616"), "reset beyond 64 bits"},
      {with("1700000000", "1.5"), "fractional reset"},
      {with("1699990000", "null"), "null detection time"},
      {"[]", "not an object"},
  };
  for (const Case& c : cases) EXPECT_FALSE(read_text(c.text).has_value()) << c.why << ": " << c.text;
}

TEST(Confidence, MediumIsBelowHigh) {
  EXPECT_LT(Confidence::Medium, Confidence::High);
  EXPECT_EQ(Confidence::High, Confidence::High);
  // The order is strict: an equally confident value is not below another, so "less than" can
  // single out a more confident report.
  EXPECT_FALSE(Confidence::High < Confidence::High);
}

TEST(LimitEventDiagnostics, NamesTheFieldsAndValues) {
  // The stream form uses the enumerator names rather than the JSON words, and wraps a present
  // reset time in Some(...). GoogleTest prints values through this operator when a comparison of
  // events fails.
  std::ostringstream out;
  out << sample_event();
  EXPECT_EQ(out.str(),
            "LimitEvent { agent: Claude, kind: RateLimit, source: PtyPattern, confidence: High, resets_at_unix: "
            "Some(1700000000), matched: \"Rate limit exceeded\", detected_at_unix: 1699990000 }");
}

}  // namespace
}  // namespace corvandel::limits
