// Unicode rules beyond what the C library knows, from ICU. ICU is opened
// on the first character past ASCII: ASCII text never maps it.
#pragma once

#include <string>
#include <string_view>

namespace corvandel::util {

// Full Unicode lower-casing of UTF-8 text in the root locale (never the
// process's: a Turkish locale would lower "I" differently); invalid
// sequences are lowered as U+FFFD would be. ASCII lower-casing when ICU
// cannot be loaded.
std::string unicode_lower(std::string_view text);

// A letter (Alphabetic) or a number of any kind (general category N), in
// any script; ASCII letters and digits alone when ICU cannot be loaded.
bool is_letter_or_number(char32_t c);

}  // namespace corvandel::util
