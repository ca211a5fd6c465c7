#include "core/memory/memory_bridge/filters.h"

#include <gtest/gtest.h>

#include "core/base/util/words.h"

namespace corvandel::memory_bridge {
namespace {

using Terms = std::vector<std::string>;

TEST(QueryTerms, SplitsAtEveryNonAlphanumericAndKeepsWordsOfThreeOrMore) {
  struct Case {
    std::string query;
    Terms terms;
  };
  const Case cases[] = {
      {"How do I reset the API_KEY cache?", {"how", "reset", "the", "api", "key", "cache"}},
      {"ab 42 \xC3\x9C" "ber na\xC3\xAFve", {"\xC3\xBC" "ber", "na\xC3\xAFve"}},
      {"re-run it. x.y", {"run"}},
      {"log log LOG", {"log", "log", "log"}},
      {"ab cd 12", {}},
      {"", {}},
      // Letters and numbers of other scripts: Greek, CJK, Arabic-Indic digits.
      {"\xCE\x91\xCE\x92\xCE\x93 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xD9\xA1\xD9\xA2\xD9\xA3",
       {"\xCE\xB1\xCE\xB2\xCE\xB3", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xD9\xA1\xD9\xA2\xD9\xA3"}},
      // Full lower-casing: the capital sharp s and the dotted I.
      {"STRA\xE1\xBA\x9E" "E \xC4\xB0ST", {"stra\xC3\x9F" "e", "i\xCC\x87st"}},
      // Symbols and an invalid byte split words.
      {"abc\xE2\x82\xAC" "def\xFFghi", {"abc", "def", "ghi"}},
  };
  for (const Case& c : cases) EXPECT_EQ(query_terms(c.query), c.terms) << c.query;
}

TEST(Paragraphs, SplitAtTwoLineFeedsTrimmedWithoutEmptyPieces) {
  using Views = std::vector<std::string_view>;
  EXPECT_EQ(paragraphs("a\n\n\nb"), (Views{"a", "b"}));
  EXPECT_EQ(paragraphs("a\r\n\r\nb"), (Views{"a\r\n\r\nb"}));
  EXPECT_EQ(paragraphs(" \n\n\t\n\n "), Views{});
  EXPECT_EQ(paragraphs("\xE3\x80\x80 one\n\ntwo \n\n\n\nthree"), (Views{"one", "two", "three"}));
}

TEST(ScoredParagraphs, CountTermsAsSubstringsWithRepeatsAndKeepPositions) {
  std::vector<std::string_view> pieces = {"nothing here", "the catalog of catalogs", "Log LOG log log log"};
  auto scored = scored_paragraphs(pieces, {"log", "log", "cat"});
  ASSERT_EQ(scored.size(), 2u);
  EXPECT_EQ(scored[0].position, 1u);
  EXPECT_EQ(scored[0].score, 3u);
  EXPECT_EQ(scored[1].position, 2u);
  EXPECT_EQ(scored[1].score, 2u);
  auto all = scored_paragraphs(pieces, {});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].score, 0u);
  EXPECT_EQ(all[2].text, "Log LOG log log log");
}

TEST(Injectable, OrdersByScoreThenPositionAndDropsWhatDoesNotMatch) {
  struct Case {
    const char* name;
    std::string text;
    std::string query;
    std::string expected;
  };
  const Case cases[] = {
      {"two terms before one", "deploy notes\n\nrun the deploy script with care\n\nunrelated", "deploy script",
       "run the deploy script with care\n\ndeploy notes"},
      {"equal scores keep text order", "cache b\n\ncache a\n\nother", "cache", "cache b\n\ncache a"},
      {"short words keep everything in order", "one\n\ntwo\n\nthree", "do it", "one\n\ntwo\n\nthree"},
      {"nothing matches", "alpha\n\nbeta", "gamma", ""},
      {"private spans never come back", "keep <private>secret cache</private> this\n\n<PRIVATE>cache", "cache", ""},
      {"secrets are masked", "cache token ghp_0123456789abcdefghijklmnopqrstuvwxyzAB", "cache",
       "cache token [REDACTED]"},
  };
  for (const Case& c : cases) EXPECT_EQ(injectable(c.text, c.query), c.expected) << c.name;
}

TEST(Injectable, NeverExceedsTheCapAndCutsTheParagraphThatCrossesIt) {
  // Two-byte characters: the cap counts characters, not bytes.
  const std::string wide(4000, 'x');
  std::string first;
  for (int i = 0; i < 4000; ++i) first += "\xC3\xA9";
  std::string text = first + "\n\n" + wide + "\n\n" + "tail paragraph";
  std::string out = injectable(text, "");
  EXPECT_EQ(util::char_count(out), kInjectableChars);
  EXPECT_TRUE(out.starts_with(first + "\n\n"));
  EXPECT_TRUE(out.ends_with(std::string(1998, 'x')));
  EXPECT_EQ(out.find("tail"), std::string::npos);
  // A paragraph that exactly fills what is left, then one more: the
  // separator alone never remains.
  std::string exact = std::string(5998, 'a') + "\n\nbb\n\ncc";
  EXPECT_EQ(injectable(exact, ""), std::string(5998, 'a'));
  // Trailing blanks of a cut paragraph are trimmed.
  EXPECT_EQ(injectable(std::string(5999, 'a') + "\n\n" + "b", ""), std::string(5999, 'a'));
}

TEST(QueryWindow, IsTheLastThousandCharactersAfterPrivateSpans) {
  std::string prompt;
  for (int i = 0; i < 500; ++i) prompt += "\xC3\xA9";
  prompt += std::string(1000, 'q');
  EXPECT_EQ(query_window(prompt), std::string(1000, 'q'));
  EXPECT_EQ(query_window("ab<private>" + std::string(2000, 'p') + "</private>cd"), "abcd");
  EXPECT_EQ(query_window("<private>everything"), "");
  std::string mixed = "\xC3\xA9" + std::string(999, 'z');
  EXPECT_EQ(query_window(mixed), mixed);
}

}  // namespace
}  // namespace corvandel::memory_bridge
