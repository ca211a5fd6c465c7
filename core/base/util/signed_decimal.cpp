// Kept apart from text.cpp, which the asset embedder builds without the
// error type.
#include <cstdint>
#include <limits>

#include "core/base/util/text.h"

namespace corvandel::util {

Result<std::int64_t> parse_signed_decimal(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("invalid digit found in string");
  // Accumulated towards the sign's own end, so that the smallest value fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const int digit = c - '0';
    if (negative) {
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
        return fail("number too small to fit in target type");
      }
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        return fail("number too large to fit in target type");
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace corvandel::util
