/*
 * Checks Regex from the outside: byte offsets, confined starts, pattern syntax, replacement,
 * broken UTF-8, runaway patterns and use from many threads. Most tests build their pattern through
 * compiled(), which reports a failed compile with the pattern's text. all() runs a full scan on
 * top and copies the matches out in order, so one comparison shows both what matched and how the
 * scan moved on.
 */
#include "core/base/util/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvandel::util {
namespace {

Regex compiled(std::string_view pattern, unsigned flags = Regex::kNone) {
  auto regex = Regex::compile(pattern, flags);
  EXPECT_TRUE(regex.has_value()) << pattern;
  return std::move(*regex);
}

std::vector<std::string> all(std::string_view pattern, std::string_view text) {
  std::vector<std::string> found;
  for (const auto& match : compiled(pattern).find_all(text)) found.emplace_back(match.str());
  return found;
}

TEST(RegexTest, CompileErrorNamesTheOffset) {
  // The group is still open when the pattern runs out, so the error points just past its three
  // bytes.
  auto regex = Regex::compile("a(b");
  ASSERT_FALSE(regex.has_value());
  EXPECT_NE(regex.error().message().find("offset 3"), std::string::npos) << regex.error().message();
}

TEST(RegexTest, FindGivesGroupsAsByteOffsets) {
  Regex regex = compiled(R"((\w+)=(\d+)?(x)?)");
  auto match = regex.find("é key=42 rest");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->start(), 3u);  // "é" is two bytes and a space
  EXPECT_EQ(match->str(), "key=42");
  EXPECT_EQ(match->group(1), "key");
  // "key" fills bytes 3 to 5 and "=" byte 6, so the digits start at 7; the end, 9, is exclusive.
  EXPECT_EQ(match->span(2), (Span{7, 9}));
  // Group 3 took no part in the match and group 9 does not exist; both read as nullopt, not as an
  // empty string.
  EXPECT_EQ(match->group(3), std::nullopt);
  EXPECT_EQ(match->group(9), std::nullopt);
  EXPECT_EQ(regex.group_count(), 3u);
}

TEST(RegexTest, FindFromOffsetSeesTheTextBefore) {
  Regex word = compiled(R"(\bcat)");
  // Byte 3 is the "c" inside "concat"; \b still sees the "n" before it, so the search goes on to
  // 7.
  EXPECT_EQ(word.find("concat cat", 3)->start(), 7u);
  EXPECT_FALSE(word.find("cat", 4).has_value());
}

TEST(RegexTest, ConfinedStartsTryOnlyTheirSpansButSeeTheWholeText) {
  Regex word = compiled(R"(\b[a-z]+\d)", Regex::kConfinedStarts);
  const std::string text = "ab1 cd2 xef3 gh4";
  std::vector<std::string> found;
  auto collect = [&](const Match& match) { found.emplace_back(match.str()); };
  // "d2" and "ef3" start inside spans but not at a word boundary; a match
  // may run past its span's end; spans after a match's end are skipped.
  word.for_each_match_in(text, {{0, 1}, {5, 7}, {9, 11}, {13, 14}}, collect);
  EXPECT_EQ(found, (std::vector<std::string>{"ab1", "gh4"}));
  found.clear();
  // Overlapping spans: "cd2" starts at 4 in the first and ends at 7, past the whole second span,
  // so nothing is reported twice.
  word.for_each_match_in(text, {{0, 6}, {5, 6}}, collect);
  EXPECT_EQ(found, (std::vector<std::string>{"ab1", "cd2"}));
}

TEST(RegexTest, PatternSyntax) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"(?i)token", "TOKEN Token", {"TOKEN", "Token"}},
      {"(?m)^a.", "ab\nac\nxa", {"ab", "ac"}},
      {"^a.", "ab\nac", {"ab"}},
      {"a$", "a\na", {"a"}},           // $ is the very end only
      {"(?m)a$", "a\na", {"a", "a"}},  // ... or a line end in multi-line mode
      {"a.b", "a\nb", {}},
      {"(?s)a.b", "a\nb", {"a\nb"}},
      {"<.+?>", "<a><b>", {"<a>", "<b>"}},
      {"ab|abc", "abc", {"ab"}},  // leftmost-first alternation
      {R"(\d+)", "x٣4y", {"٣4"}},  // Unicode digits
      {R"(\w+)", "héllo wörld", {"héllo", "wörld"}},
      {R"(\s+)", "a\u00a0b", {"\u00a0"}},
      {R"(\bé\b)", "é xé", {"é"}},
  };
  for (const auto& c : cases) EXPECT_EQ(all(c.pattern, c.text), c.expected) << c.pattern;
}

TEST(RegexTest, EmptyMatchesAdvance) {
  EXPECT_EQ(all("a*", "baa"), (std::vector<std::string>{"", "aa", ""}));
  // Two bytes but one character: the scan steps over it whole, with no empty match between its
  // bytes.
  EXPECT_EQ(all("", "é"), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(compiled("x*").replace_all("ab", "-"), "-a-b-");
}

TEST(RegexTest, InvalidUtf8NeverFailsAndIsNeverMatched) {
  std::string text = "ab\xff\xfe token=\xc3 tail \xe2\x82";
  EXPECT_EQ(all(R"(\w+)", text), (std::vector<std::string>{"ab", "token", "tail"}));
  EXPECT_EQ(all(".", "\xff"), std::vector<std::string>{});
  EXPECT_EQ(compiled("ab").replace_all(text, "X").substr(0, 2), "X\xff");
}

TEST(RegexTest, ReplaceTemplates) {
  Regex regex = compiled(R"((\w+)=(\w+)(!)?)");
  size_t replaced = 0;
  EXPECT_EQ(regex.replace_all("a=1 b=2!", "$1[REDACTED]", &replaced), "a[REDACTED] b[REDACTED]");
  EXPECT_EQ(replaced, 2u);
  // ${2} gives "1", $1 gives "a" and $$ a single "$"; the unset $3 and the missing $9 give
  // nothing, and $x, not a group number, stays as written.
  EXPECT_EQ(regex.replace_all("a=1", "${2}$1$$$3$9$x"), "1a$$x");
  EXPECT_EQ(regex.replace_all("none here", "X", &replaced), "none here");
  EXPECT_EQ(replaced, 0u);
}

TEST(RegexTest, ReplaceWithCallback) {
  Regex regex = compiled(R"(\d+)");
  std::string out = regex.replace_all("a1b22c", [](const Match& m) { return "<" + std::string(m.str()) + ">"; });
  EXPECT_EQ(out, "a<1>b<22>c");
}

TEST(RegexTest, RunawayPatternGivesUpQuickly) {
  Regex regex = compiled("(a+)+$");
  // The closing "b" makes $ fail for each way of sharing the run between the two plus signs, and
  // those ways grow exponentially with its length.
  std::string text(5000, 'a');
  text += 'b';
  // Without the match limit this would backtrack for longer than anyone waits.
  EXPECT_FALSE(regex.is_match(text));
}

TEST(RegexTest, DeepRepetitionStillMatches) {
  // A repeated group over a long run needs more than the default JIT stack.
  std::string text;
  for (int i = 0; i < 300000; ++i) text += "a_";
  text += "token=1";
  auto match = compiled(R"((?:[a-z]+_)*token=\d)").find(text);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->start(), 0u);
  EXPECT_EQ(match->end(), text.size());
}

TEST(RegexTest, SharedAcrossThreads) {
  Regex regex = compiled(R"((\w+)@(\w+))");
  std::vector<std::thread> threads;
  std::atomic<int> matched{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string text = "user" + std::to_string(t) + "@host ";
      for (int i = 0; i < 2000; ++i) {
        auto match = regex.find(text);
        // Each thread looks for its own number, so match data mixed up between threads would lower
        // the count.
        if (match && match->group(1) == "user" + std::to_string(t)) ++matched;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(matched.load(), 8 * 2000);
}

}  // namespace
}  // namespace corvandel::util
