/*
 * Checks the standard and URL-safe base64 codecs against fixed vectors, round trips and refused
 * spellings. The standard decoder insists on exact padding and zero spare bits, while the URL-safe
 * form is written and read without padding.
 */
#include "core/base/util/base64.h"

#include <gtest/gtest.h>

#include "core/base/util/internal.h"

namespace corvandel::util {
namespace {

// Folds both outcomes into one string, so a test can compare decoded text or an error message with
// the same expectation.
std::string decoded_text(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return "error: " + bytes.error().full_message();
  return std::string(bytes->begin(), bytes->end());
}

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    EXPECT_EQ(decoded_text(encoded), plain);
  }
}

TEST(Base64, EveryByteValueRoundTripsInBothAlphabets) {
  std::vector<std::uint8_t> bytes;
  // The bytes run downwards so that even short prefixes use the last two alphabet characters: ff
  // fe fd encodes to "//79" in the standard alphabet and "__79" in the URL-safe one. Taking
  // lengths 0 to 256 covers groups ending in one, two and three bytes.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(255 - i));
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    std::span<const std::uint8_t> part(bytes.data(), length);
    auto standard = base64_decode(base64_encode(part));
    ASSERT_TRUE(standard) << length;
    EXPECT_TRUE(std::equal(part.begin(), part.end(), standard->begin(), standard->end())) << length;
    std::string url = base64url_encode(part);
    EXPECT_EQ(url.find_first_of("+/="), std::string::npos) << url;
    auto back = base64url_decode(url);
    ASSERT_TRUE(back) << url;
    EXPECT_TRUE(std::equal(part.begin(), part.end(), back->begin(), back->end())) << length;
  }
}

TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
  const char* refused[] = {
      "Zg=",       // length
      "Zg",        // missing padding
      "Zm9v\n",    // whitespace
      " Zm9v",     // whitespace
      "Zm 9v",     // whitespace
      "Zh==",      // trailing bits set (one byte)
      "Zm9=",      // trailing bits set (two bytes)
      "Z===",      // too much padding
      "====",      // padding only
      "Zg==Zm9v",  // padding before the end
      "Zm=v",      // padding inside a group
      "Zm-_",      // URL-safe alphabet
      "Zm9\x80",   // non-ASCII
  };
  for (const char* text : refused) {
    EXPECT_FALSE(base64_decode(text)) << text;
  }
  // "h" is 33, binary 100001. Its top two bits finish the byte for "f" and the low four are left
  // over, so they must be zero, as in "Zg==".
  EXPECT_EQ(decoded_text("Zh=="), "error: invalid base64: non-zero trailing bits");
  // Five characters fail the length check, which is reported in place of the newline.
  EXPECT_EQ(decoded_text("Zm9v\n"), "error: invalid base64: length is not a multiple of 4");
  // Four characters pass the length check, so the space at index 2 is what gets reported.
  EXPECT_EQ(decoded_text("Zm 9"), "error: invalid base64: invalid character at offset 2");
}

TEST(Base64, UrlSafeDecodingRefusesOtherCharactersAndBadLength) {
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff};
  // fb ff splits into 111110, 111111 and 1111 padded with two zeros: 62, 63 and 60, or "-", "_"
  // and "8".
  EXPECT_EQ(base64url_encode(bytes), "-_8");
  EXPECT_EQ(*base64url_decode("-_8"), bytes);
  // "A" and "Zm9vY" leave one character in the last group, whose 6 bits cannot make a byte.
  for (const char* text : {"A", "Zm9vY", "Zg==", "+/8", "Zm9v\n", "Zm 9"}) {
    EXPECT_FALSE(base64url_decode(text)) << text;
  }
}

}  // namespace
}  // namespace corvandel::util
