// Kept apart from text.cpp, which the asset embedder builds without the
// error type.
#include <cstdint>
#include <limits>

#include "core/base/util/text.h"

namespace corvandel::util {
namespace {

constexpr std::uint64_t kLargestSigned = std::numeric_limits<std::int64_t>::max();

// The value of unsigned decimal digits, refused once it would pass `limit`.
// Digits are read left to right, so an overflow before a stray character
// is reported as the overflow.
Result<std::uint64_t> magnitude(std::string_view digits, std::uint64_t limit, const char* past_limit) {
  if (digits.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > limit || value > (limit - digit) / 10) return fail(past_limit);
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Result<std::int64_t> parse_signed_decimal(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  if (negative) {
    const std::uint64_t value = TRY(magnitude(text, kLargestSigned + 1, "number too small to fit in target type"));
    // Two's complement: the negation of 2^63 is the smallest value itself.
    return static_cast<std::int64_t>(~value + 1);
  }
  return static_cast<std::int64_t>(TRY(magnitude(text, kLargestSigned, "number too large to fit in target type")));
}

Result<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  return magnitude(text, max, "number too large to fit in target type");
}

}  // namespace corvandel::util
