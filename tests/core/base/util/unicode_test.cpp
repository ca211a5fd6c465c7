/*
 * Checks lowercasing of UTF-8 text, the test for letters and numbers on single code points, and
 * the loading of shared libraries by name. Lowercasing works on whole strings because a result can
 * differ in length from its source or depend on the neighbouring letters.
 */
#include "core/base/util/unicode.h"

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "core/base/util/shared_library.h"

namespace corvandel::util {
namespace {

TEST(UnicodeLower, LowersFullyInTheRootLocale) {
  // In "ΣΑΣ" the same capital becomes σ at the start and ς at the end of the word, which mapping
  // one character at a time would miss. The literal with the invalid byte is split because "\xffB"
  // would be read as one longer hex escape.
  struct Case {
    std::string_view text;
    std::string_view lowered;
  } cases[] = {
      {"ABC xyz", "abc xyz"},
      {"ÉCOLE", "école"},
      {"İ", "i\xcc\x87"},         // full mapping: two code points, 3 bytes from 2
      {"\xe2\x84\xaa", "k"},      // KELVIN SIGN
      {"ΣΑΣ", "σας"},             // final sigma
      {"ẞ", "ß"},                 // 2 bytes from 3
      {"A\xff" "B", "a\xff" "b"},  // an invalid byte stays
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lowered) << c.text;
}

TEST(UnicodeLetterOrNumber, KnowsEveryScriptsLettersAndNumbers) {
  struct Case {
    char32_t c;
    bool letter_or_number;
  } cases[] = {
      {U'a', true},  {U'Z', true},  {U'7', true},   {U'_', false}, {U' ', false},
      {U'é', true},  {U'ж', true},  {U'字', true},  {U'٣', true},   // ARABIC-INDIC DIGIT THREE (Nd)
      {U'Ⅻ', true},  {U'½', true},  {U'—', false}, {U'🙂', false}, {U'\u00a0', false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_letter_or_number(c.c), c.letter_or_number) << std::uint32_t(c.c);
}

TEST(SharedLibrary, NamesTheLibraryOrSymbolItCannotFind) {
  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().full_message();
  // The template argument is the signature to call through; a symbol carries no type, so it has to
  // match the C declaration.
  auto strlen_function = libc->function<std::size_t(const char*)>("strlen");
  ASSERT_TRUE(strlen_function) << strlen_function.error().full_message();
  EXPECT_EQ((*strlen_function)("four"), 4u);

  auto missing_symbol = libc->symbol("corvandel_no_such_symbol");
  ASSERT_FALSE(missing_symbol);
  // Searching for a part of the message requires both names in it and leaves the rest of the
  // wording open.
  EXPECT_NE(missing_symbol.error().message().find("libc.so.6 has no corvandel_no_such_symbol"), std::string::npos)
      << missing_symbol.error().message();

  auto missing_library = SharedLibrary::open("libcorvandel-no-such-library.so.1");
  ASSERT_FALSE(missing_library);
  EXPECT_NE(missing_library.error().message().find("cannot load libcorvandel-no-such-library.so.1"),
            std::string::npos)
      << missing_library.error().message();
}

}  // namespace
}  // namespace corvandel::util
