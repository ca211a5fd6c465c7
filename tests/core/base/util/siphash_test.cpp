// SipHash-1-3 with both keys zero, checked against an independent
// implementation's values, fed whole and in uneven pieces.
#include "core/base/util/siphash.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvandel::util {
namespace {

// Bytes 0 to n-1, appended one by one because the first is a NUL, which would end a C string
// literal.
std::string bytes_upto(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>(i);
  return out;
}

TEST(SipHasher13, MatchesKnownValuesWholeAndInPieces) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"a", "407448d2b89b1813"},
      {"abcdefg", "6db12aae9070f506"},
      {"abcdefgh", "3f7b849c0b8e35ea"},
      {"abcdefghijklmno", "1fd27a29b0e9dc7a"},
      {bytes_upto(16), "8972188433a5c5b7"},
      {bytes_upto(64), "75e05fd5bbc870c6"},
      {std::string(9, '\xff'), "e271c8ef95f59694"},
  };
  // SipHash takes its input in 8-byte words, so the lengths fall below, on and just past a word's
  // edge: 1, 7, 8, 9, 15, 16 and 64.
  for (const Case& c : cases) {
    SipHasher13 whole;
    whole.write(c.input);
    EXPECT_EQ(hex16(whole.finish()), c.hex) << c.input.size() << " bytes";
    // Splits at 1, 4, 7 and so on start the single-byte writes at different places within a word;
    // the digest must depend on the bytes alone, not on how they were divided. One-byte input has
    // no split to try.
    for (std::size_t split = 1; split < c.input.size(); split += 3) {
      SipHasher13 pieces;
      pieces.write(std::string_view(c.input).substr(0, split));
      for (std::size_t i = split; i < c.input.size(); ++i) pieces.write_u8(static_cast<std::uint8_t>(c.input[i]));
      EXPECT_EQ(hex16(pieces.finish()), c.hex) << c.input.size() << " bytes split at " << split;
    }
  }
}

TEST(SipHasher13, RevisionTokenOfAnEmptyRepository) {
  // HEAD "(initial)", branch "main", nothing staged, no remote configuration.
  SipHasher13 hash;
  hash.write("(initial)");
  // 0xff never occurs in UTF-8, so it marks where a string ends: "ab" then "c" cannot feed the
  // same bytes as "a" then "bc".
  hash.write_u8(0xff);
  hash.write("main");
  hash.write_u8(0xff);
  hash.write_u64_le(0);
  hash.write_u64_le(0);
  EXPECT_EQ(hex16(hash.finish()), "3d941c8600610760");
}

TEST(Hex16, PadsToSixteenLowerCaseDigits) {
  EXPECT_EQ(hex16(0), "0000000000000000");
  EXPECT_EQ(hex16(0xABCULL), "0000000000000abc");
  EXPECT_EQ(hex16(~0ULL), "ffffffffffffffff");
}

}  // namespace
}  // namespace corvandel::util
