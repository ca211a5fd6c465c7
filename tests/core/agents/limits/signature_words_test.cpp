/*
 * Checks the plain words that are drawn from each signature pattern and looked for in a text to
 * tell which rows could match it. required_words turns a pattern into such words, and RowWords
 * searches for the words of a chosen set of rows. The rule that ties them together is that a text
 * matching a row's pattern must also hold one of that row's words; otherwise a real limit message
 * would be ruled out before its pattern was tried.
 */
#include "core/agents/limits/signature_words.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/agents/limits/limits.h"
#include "core/base/util/regex.h"
#include "core/base/util/text.h"

namespace corvandel::limits {
namespace {

// U+212A and U+017F, which caseless matching folds onto k and s.
const std::string kKelvin = "\xe2\x84\xaa";
const std::string kLongS = "\xc5\xbf";

TEST(RequiredWords, AreTheLongestLiteralRunOutsideGroupsAndOptionalCharacters) {
  struct Case {
    const char* pattern;
    std::vector<std::string> words;
  };
  // Words come back in lower case. In "you.ve hit your (?:weekly|opus) limit" the dot and the
  // group cut the text into runs, and "ve hit your " is the longest. In "Ab[cd]{2,}Ef" both runs
  // have two characters and the first is taken. Where a caseless pattern's word contains k or s,
  // the Kelvin sign and the long s are added, because a match may spell the word with them.
  const Case cases[] = {
      {"(?i)5-hour limit reached", {"5-hour limit reached"}},
      {"(?i)you.ve hit your (?:weekly|opus) limit", {"ve hit your "}},
      {"(?i)maximum context length is \\d+ tokens", {"maximum context length is ", kKelvin, kLongS}},
      {R"((?i)^\{"type":"error",.*(?:quota|x))", {R"({"type":"error",)"}},
      {"(?i)insufficient balance\\.?\\s*please add credits", {"insufficient balance", kKelvin, kLongS}},
      {"(?i)reached your (free )?grok build usage limit", {"grok build usage limit", kKelvin, kLongS}},
      {"(?i)rate limit(?:s|ed)?\\b", {"rate limit"}},
      {"(?i)\\b401\\b[\\s:-]*unauthorized\\b", {"unauthorized"}},
      {"Ab[cd]{2,}Ef", {"ab"}},
      // One group of alternatives: a word of each.
      {"(?i)(?:\\(429\\)|\\bhttp\\S*\\s+429\\b|\\berror\\s*:?\\s*429\\b)", {"(429)", "http", "error"}},
      // Nothing every match must hold, or a pattern not read here.
      {"(?i)(?:quota|a)", {}},
      {"quota|limit", {}},
      {"(?x)rate limit", {}},
      {"(?i)a?b*c+\\d", {}},
      {"rate\\x20limit", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(required_words(c.pattern), c.words) << c.pattern;
}

TEST(RequiredWords, OnlyTheKelvinSignAndTheLongSFoldOntoAsciiLetters) {
  // The words are found ignoring ASCII case only; any other character that
  // a caseless letter matches must be a word of its own.
  const util::Regex letter = util::Regex::compile_builtin("(?i)^[a-z]$", "letter pattern");
  std::vector<std::string> folding;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    util::append_utf8(text, c);
    if (letter.is_match(text)) folding.push_back(text);
  }
  // The loop climbs through the code points, so U+017F comes before U+212A.
  EXPECT_EQ(folding, (std::vector<std::string>{kLongS, kKelvin}));
}

TEST(RequiredWords, EveryRowGivesWordsItsMatchesHold) {
  const char* positives[] = {
      "Claude AI usage limit reached", "5-hour limit reached", "You\xe2\x80\x99ve hit your Opus limit",
      "You've hit your usage limit", "insufficient_quota", "Rate limit exceeded",
      "maximum context length is 128000 tokens", R"({"type":"error","error":{"type":"provider.quota"}})",
      R"({"type":"error","error":{"type":"provider.rate-limit"}})", "RESOURCE_EXHAUSTED",
      "You have exhausted your capacity", "Retry failed after 3 attempts: 429", "Context length exceeded",
      "exceeded your premium request allowance", "exceeded your monthly quota", "[rate_limit_exceeded]",
      "Insufficient balance.Please add credits", "exceeded_current_quota_error",
      "reached your free Grok Build usage limit", "used all available credits or reached its monthly spending limit",
      "Usage limit reached", "Rate limited", "Quota exceeded", "429 Too Many Requests", "Please log in again",
      "Authentication required", "token has expired", "401 - Unauthorized",
  };
  // The texts are paired with the table by position, so a new row needs its text at the same place
  // here.
  ASSERT_EQ(std::size(positives), SIGNATURES.size());
  for (std::size_t row = 0; row < SIGNATURES.size(); ++row) {
    ASSERT_TRUE(SIGNATURES[row].pattern.is_match(positives[row])) << positives[row];
    EXPECT_FALSE(required_words(SIGNATURES[row].pattern.pattern()).empty()) << "row " << row + 1;
    // The search is built for this row alone, so a word belonging to another row cannot make the
    // check pass.
    EXPECT_TRUE(holds(RowWords(RowSet{1} << row).possible_rows(positives[row]), row)) << positives[row];
  }
}

TEST(RowWords, FindsWordsIgnoringAsciiCaseAndSaysWhereASearchMayResume) {
  // Rows 2 ("5-hour limit reached") and 22 ("rate limit").
  const RowWords words((RowSet{1} << 1) | (RowSet{1} << 21));
  EXPECT_EQ(words.possible_rows("RATE LIMIT"), RowSet{1} << 21);
  EXPECT_EQ(words.possible_rows("a 5-Hour Limit Reached, rate limit"), (RowSet{1} << 1) | (RowSet{1} << 21));
  // Words are compared exactly apart from case: a hyphen in place of a space, or the reverse, is
  // no match.
  EXPECT_EQ(words.possible_rows("rate-limit 5 hour limit"), RowSet{0});
  EXPECT_FALSE(words.any_text_possible());

  struct Case {
    const char* text;
    std::size_t from;
    bool found;
    std::size_t at;
  };
  // When a word is found, `at` is its start. Otherwise it is the earliest place where a word could
  // still be completed by more text, or the end of the text if there is none. In "xx 5-x rate" the
  // x rules out the word begun at 3, but "rate" at 7 may yet become "rate limit".
  const Case cases[] = {
      {"xx Rate limit", 0, true, 3},
      {"xx Rate limit", 4, false, 13},   // starts before `from`
      {"xx Rate lim", 0, false, 3},      // may still be completed
      {"xx 5-hour", 0, false, 3},
      {"xx r", 0, false, 3},
      {"xx 5-x rate", 0, false, 7},
      {"", 0, false, 0},
  };
  for (const Case& c : cases) {
    const RowWords::Search found = words.search(c.text, c.from);
    EXPECT_EQ(found.found, c.found) << c.text;
    EXPECT_EQ(found.at, c.at) << c.text;
  }}

}  // namespace
}  // namespace corvandel::limits
