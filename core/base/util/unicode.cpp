/*
 * Lower-cases text and classifies characters by Unicode rules, with ICU opened at run time. Both
 * public functions answer ASCII input on their own and turn to loaded_icu() for the rest; it hands
 * out one shared table of function pointers, or null when loading failed, and the callers then
 * fall back to an ASCII answer.
 */
#include "core/base/util/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/base/util/shared_library.h"
#include "core/base/util/text.h"

// ICU's C functions carry its major version in their names (u_charType_72):
// its headers rename each one, so the name to look up is the renamed one.
#define CORVANDEL_ICU_NAME_TEXT(name) #name
// The second macro lets the preprocessor expand the name before # turns it into text; # applied
// directly would give the name without its version.
#define CORVANDEL_ICU_NAME(name) CORVANDEL_ICU_NAME_TEXT(name)

namespace corvandel::util {

namespace {

struct IcuFunctions {
  decltype(&u_charType) char_type = nullptr;
  decltype(&u_hasBinaryProperty) has_binary_property = nullptr;
  decltype(&ucasemap_utf8ToLower) utf8_to_lower = nullptr;
  const UCaseMap* root_case_map = nullptr;  // shared by every thread, never closed
};

Result<IcuFunctions> open_icu() {
  // The version in the file name comes from the same headers as the renamed functions, so the two
  // agree.
  SharedLibrary library = TRY(SharedLibrary::open("libicuuc.so." U_ICU_VERSION_SHORT));
  IcuFunctions functions;
  functions.char_type = TRY(library.function<decltype(u_charType)>(CORVANDEL_ICU_NAME(u_charType)));
  functions.has_binary_property =
      TRY(library.function<decltype(u_hasBinaryProperty)>(CORVANDEL_ICU_NAME(u_hasBinaryProperty)));
  functions.utf8_to_lower = TRY(library.function<decltype(ucasemap_utf8ToLower)>(CORVANDEL_ICU_NAME(ucasemap_utf8ToLower)));
  auto open_case_map = TRY(library.function<decltype(ucasemap_open)>(CORVANDEL_ICU_NAME(ucasemap_open)));
  UErrorCode status = U_ZERO_ERROR;
  functions.root_case_map = open_case_map("", 0, &status);
  if (U_FAILURE(status)) return fail("ICU cannot map case in the root locale");
  return functions;
}

#undef CORVANDEL_ICU_NAME
#undef CORVANDEL_ICU_NAME_TEXT

// Loaded once per process, on first use.
const IcuFunctions* loaded_icu() {
  // A failed load is kept as well, so ICU is not looked for again.
  static const Result<IcuFunctions> loaded = open_icu();
  return loaded ? &*loaded : nullptr;
}

bool is_ascii_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (is_ascii_text(text)) return ascii_lower(text);
  const IcuFunctions* library = loaded_icu();
  if (library == nullptr || text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return ascii_lower(text);
  }
  const auto length = static_cast<int32_t>(text.size());
  // The first try assumes that lowering keeps the byte length. "İ" breaks this: its 2 bytes become
  // 3, ICU reports an overflow with the length needed, and the second call gets a buffer of that
  // size.
  std::string lowered(text.size(), '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed =
      library->utf8_to_lower(library->root_case_map, lowered.data(), length, text.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.assign(static_cast<std::size_t>(needed), '\0');
    // ICU functions return at once when the status they are handed is already a failure.
    status = U_ZERO_ERROR;
    needed = library->utf8_to_lower(library->root_case_map, lowered.data(), needed, text.data(), length, &status);
  }
  if (U_FAILURE(status)) return ascii_lower(text);
  lowered.resize(static_cast<std::size_t>(needed));
  return lowered;
}

bool is_letter_or_number(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const IcuFunctions* library = loaded_icu();
  if (library == nullptr) return false;
  const auto code = static_cast<UChar32>(c);
  // U_MASK turns the category into one bit, tested against those of all number categories: "½"
  // passes here though it is not alphabetic.
  return library->has_binary_property(code, UCHAR_ALPHABETIC) ||
         (U_MASK(library->char_type(code)) & U_GC_N_MASK) != 0;
}

}  // namespace corvandel::util
