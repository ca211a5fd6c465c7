#include "core/base/util/text.h"

#include <gtest/gtest.h>

namespace corvandel::util {
namespace {

TEST(PercentDecode, DecodesOnlyWholeEscapes) {
  struct Case {
    std::string_view encoded;
    std::string decoded;
  } cases[] = {
      {"a%20b", "a b"},
      {"%e2%82%AC", "\xe2\x82\xac"},
      {"%00", std::string(1, '\0')},
      {"%%41", "%A"},
      {"%4", "%4"},
      {"%4g%", "%4g%"},
      {"100%", "100%"},
      {"%2541", "%41"},  // decoded once only
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.encoded), c.decoded) << c.encoded;
}

TEST(ShellQuote, SingleQuotesAlways) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("plain"), "'plain'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote("$(rm -rf) \"x\""), "'$(rm -rf) \"x\"'");
}

}  // namespace
}  // namespace corvandel::util
