/*
 * Checks the text helpers: percent decoding, line splitting, UTF-8 validation and trimming,
 * quoting for messages and for the shell, decimal parsing and ASCII case folding. Most tests walk
 * a table of inputs and expected results, and name the failing input in the message. The UTF-8
 * tests go further: validation is set against the replacing decoder, and trimming against a simple
 * forward reader on random text. Both decimal parsers share expect_read, which compares either the
 * value or the exact error message.
 */
#include "core/base/util/text.h"

#include <cstdint>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace corvandel::util {
namespace {

// A percent sign without two hex digits after it is kept as it stands, and reading goes on at the
// next character. So "%%41" keeps the first sign and decodes the rest to "A", giving "%A". Output
// is not read again: "%2541" becomes "%41", not "A".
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

// A line ends at "\n", with one "\r" directly before it dropped too. In "a\rb\n\r" the first "\r"
// is inside a line and the last has no "\n" after it, so both stay. Empty lines count when a "\n"
// ends them, which is why "\n\nx" gives three lines.
TEST(SplitLines, DropsLineEndsAndNoEmptyLineFollowsTheLast) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"\n\nx", {"", "", "x"}},
      {"a\rb\n\r", {"a\rb", "\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

// The validator skips eight ASCII bytes at a time: each case also sits
// behind ASCII runs that end on and off such a block.
TEST(Utf8, ValidOnlyWithoutOverlongsSurrogatesOrCodePointsAboveTheLast) {
  struct Case {
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xF4\x90\x80\x80", false},  // above it
      {"\xED\xA0\x80", false},       // an encoded surrogate
      {"\xC0\xAF", false},            // overlong forms
      {"\xE0\x80\xAF", false},
      {"\xF0\x80\x80\xAF", false},
      {"\xC3", false},                 // cut short
      {"\xE2\x82", false},
      {"\x80", false},                 // a lone continuation
      {"\xFF", false},
      {"\xE2\x28\xA1", false},         // a continuation that is not one
  };
  for (const auto& c : cases) {
    // After 7 bytes the case begins on the last byte of a block, after 8 on the first of the next,
    // and after 13 in the middle of one. The nine letters behind it leave room for one more skip
    // of eight. They also mean that a sequence cut short meets a wrong byte here, not the end of
    // the text.
    for (const std::string& before : {std::string(), std::string(7, 'a'), std::string(8, 'a'), std::string(13, 'a')}) {
      const std::string text = before + std::string(c.bytes) + std::string(9, 'z');
      EXPECT_EQ(is_valid_utf8(text), c.valid) << debug_quoted(text);
      // The replacing decoder agrees on what needs no replacement.
      EXPECT_EQ(lossy_utf8(text) == text, c.valid) << debug_quoted(text);
    }
  }
}

// Trimming reads the end backwards; it must find what reading every
// character from the start finds, broken sequences included.
TEST(Utf8, TrimFindsWhatReadingFromTheStartFinds) {
  // The plain reference: one pass that notes where the first non-space character starts and where
  // the last one ends. For " a " start goes from 3 to 1 and end from 0 to 2, so substr(1, 1) gives
  // "a". Text of spaces alone leaves start at the size and end at 0, which gives the empty view.
  auto forward_trim = [](std::string_view text) {
    size_t start = text.size();
    size_t end = 0;
    for (size_t i = 0; i < text.size();) {
      // next_code_point moves i past what it read, so the position has to be kept first.
      const size_t at = i;
      if (!is_unicode_whitespace(next_code_point(text, i))) {
        start = std::min(start, at);
        end = i;
      }
    }
    return start >= end ? std::string_view() : text.substr(start, end - start);
  };
  // Some pieces are broken on their own but join into a character when drawn side by side: "\xc2"
  // before "\xa0" makes a no-break space, which must be trimmed, and "\xe2\x80" before "\xa0"
  // makes a dagger, which must stay.
  const std::vector<std::string> pieces = {" ", "\t", "\n", "a", "\xc2\xa0", "\xe2\x80\xa8", "\xe3\x80\x80",
                                           "\xc3\xa9", "\xe2\x80", "\xa0", "\xc2", "\x80\x80", "\xff", "\xc2\x85"};
  // The fixed seed repeats the same texts on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 random(11);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Texts have 0 to 8 pieces, so the empty text is covered as well.
    for (int n = round % 9; n > 0; --n) text += pieces[pick(random)];
    ASSERT_EQ(trim_unicode(text), forward_trim(text)) << debug_quoted(text);
  }
}

// The result counts the bytes at the end that more input could still complete. Zero covers both a
// text that ends on a whole character and one whose last bytes no continuation can mend: after E0
// the next byte must be A0 or higher, after ED at most 9F, and after F4 at most 8F.
TEST(Utf8, UnfinishedCharacterAtTheEnd) {
  struct Case {
    std::string_view bytes;
    size_t unfinished;
  } cases[] = {
      {"", 0},
      {"ab", 0},
      {"a\xC3\xA9", 0},
      {"a\xC3", 1},
      {"a\xE2\x82", 2},
      {"a\xF0\x9F\x98", 3},
      {"a\xE0\x80", 0},  // could only become an overlong form
      {"a\xED\xA0", 0},  // could only become a surrogate
      {"a\xF4\x90", 0},  // above the last code point
      {"a\xFF", 0},
      {"a\x80", 0},
      {"a\xE2\x82\xAC\x82", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(unfinished_char_length(c.bytes), c.unfinished) << debug_quoted(c.bytes);
}

TEST(DebugLiterals, EscapeQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(debug_quoted(std::string("a\"b\\c\n\r\t") + '\0' + "\x1b\x7f\xc3\xa9"),
            "\"a\\\"b\\\\c\\n\\r\\t\\0\\u{1b}\\u{7f}\xc3\xa9\"");
  // Only the quote that delimits the literal is escaped: here the single one, in debug_quoted the
  // double one.
  struct Case {
    char32_t c;
    std::string literal;
  } cases[] = {
      {U'$', "'$'"},         {U'|', "'|'"},           {U'\\', "'\\\\'"},      {U'\'', "'\\''"},
      {U'"', "'\"'"},        {U'\n', "'\\n'"},        {U'\0', "'\\0'"},       {U'\x1b', "'\\u{1b}'"},
      {U'\x7f', "'\\u{7f}'"}, {U'\u0085', "'\\u{85}'"}, {U'\u00e9', "'\xc3\xa9'"}, {U'\u20ac', "'\xe2\x82\xac'"},
  };
  // The cast prints the code point as a number; C++20 deletes output of char32_t to a char stream.
  for (const auto& c : cases) EXPECT_EQ(debug_char(c.c), c.literal) << static_cast<std::uint32_t>(c.c);
}

TEST(ShellQuote, SingleQuotesAlways) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("plain"), "'plain'");
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds \' and
  // opens again: 'it' then \' then 's'.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote("$(rm -rf) \"x\""), "'$(rm -rf) \"x\"'");
}

// The value read, or the reader's refusal.
template <class T>
void expect_read(std::string_view text, const Result<T>& read, const std::optional<T>& value, std::string_view error) {
  // A failed ASSERT returns from this helper only, so the caller's loop goes on to its remaining
  // cases.
  if (value) {
    ASSERT_TRUE(read) << text << ": " << read.error().full_message();
    EXPECT_EQ(*read, *value) << text;
  } else {
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message(), error) << text;
  }
}

// The smallest value has a magnitude one above the largest, so it cannot be read as a positive
// number and then negated. A sign alone is an invalid digit, not an empty string.
TEST(SignedDecimal, ReadsTheWholeSignedRangeAndNamesEachRefusal) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
    std::string_view error;
  } cases[] = {
      {"1", 1, ""},
      {"+42", 42, ""},
      {"-7", -7, ""},
      {"007", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt, "number too large to fit in target type"},
      {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"1 ", std::nullopt, "invalid digit found in string"},
      {"1.0", std::nullopt, "invalid digit found in string"},
      {"+-1", std::nullopt, "invalid digit found in string"},
      {"\xd9\xa3", std::nullopt, "invalid digit found in string"},  // an Arabic-Indic three
  };
  for (const auto& c : cases) expect_read(c.text, parse_signed_decimal(c.text), c.value, c.error);
}

// The limit is inclusive and comes from the caller: with 65535 as max, "65535" is read and "65536"
// refused. It binds single digits too, as "9" against 5 shows. "-0" is refused for its sign,
// although its value would fit.
TEST(UnsignedDecimal, TakesOnePlusRefusesMinusAndNamesEachRefusal) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    std::string_view error;
  } cases[] = {
      {"0", UINT64_MAX, 0, ""},
      {"+12", UINT64_MAX, 12, ""},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, ""},
      {"18446744073709551616", UINT64_MAX, std::nullopt, "number too large to fit in target type"},
      {"65535", 65535, 65535, ""},
      {"65536", 65535, std::nullopt, "number too large to fit in target type"},
      {"9", 5, std::nullopt, "number too large to fit in target type"},
      {"", UINT64_MAX, std::nullopt, "cannot parse integer from empty string"},
      {"+", UINT64_MAX, std::nullopt, "invalid digit found in string"},
      {"-12", UINT64_MAX, std::nullopt, "invalid digit found in string"},
      {"-0", UINT64_MAX, std::nullopt, "invalid digit found in string"},
      {"++1", UINT64_MAX, std::nullopt, "invalid digit found in string"},
      {"1_000", UINT64_MAX, std::nullopt, "invalid digit found in string"},
      {" 1", UINT64_MAX, std::nullopt, "invalid digit found in string"},
      // Read left to right: the overflow comes before the stray letter.
      {"99999999999999999999x", UINT64_MAX, std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) expect_read(c.text, parse_unsigned_decimal(c.text, c.max), c.value, c.error);
}

TEST(AsciiCase, OnlyAsciiLettersFoldAndLengthsMustMatch) {
  EXPECT_EQ(ascii_lower("MaIntenance-Ü"), "maintenance-Ü");
  EXPECT_TRUE(equals_ignoring_ascii_case("Maintenance", "mAINTENANCE"));
  EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
  EXPECT_FALSE(equals_ignoring_ascii_case("maintenance", "maintenances"));
  // In UTF-8 these letters are C3 BC and C3 9C, which differ just in the bit 0x20 that separates
  // ASCII cases; folding by that bit without a check for letters would make them equal.
  EXPECT_FALSE(equals_ignoring_ascii_case("ü", "Ü"));
  EXPECT_FALSE(equals_ignoring_ascii_case("a-b", "a_b"));
}

}  // namespace
}  // namespace corvandel::util
