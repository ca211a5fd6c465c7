/*
 * Generates, parses and prints UUIDs held as 16 raw bytes, with libuuid making the random ones and
 * the lower-case text. Uuid::parse() does the strict reading; parse_any_form() recognises the
 * wrappings and passes the hyphenated form on to it, while the hyphenless form has its own loop.
 */
#include "core/base/util/uuid.h"

#include <uuid/uuid.h>

#include "core/base/util/internal.h"
#include "core/base/util/text.h"

namespace corvandel::util {
namespace {

constexpr std::size_t kTextLength = 36;
constexpr std::size_t kDigits = 32;
constexpr std::string_view kUrnPrefix = "urn:uuid:";

bool is_hyphen_offset(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

Result<Uuid> parse_digits(std::string_view text) {
  Uuid out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int value = hex_digit_value(text[i]);
    if (value < 0) return fail(Error::io(IoKind::InvalidData, "invalid UUID: invalid character"));
    // Even positions fill the high half and odd ones the low half: "a5" gives 0xA0 | 0x05. The OR
    // needs the bytes to start at zero.
    out.bytes[i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? value << 4 : value);
  }
  return out;
}

}  // namespace

Uuid Uuid::new_v4() {
  Uuid out;
  uuid_generate_random(out.bytes.data());
  return out;
}

Result<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != kTextLength) return fail(Error::io(IoKind::InvalidData, "invalid UUID: wrong length"));
  Uuid out;
  // Counts digits apart from text offsets, which the hyphens shift: the digit at offset 9 is
  // number 8 and starts byte 4.
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_offset(i)) {
      if (text[i] != '-') return fail(Error::io(IoKind::InvalidData, "invalid UUID: expected '-'"));
      continue;
    }
    int value = hex_digit_value(text[i]);
    if (value < 0) return fail(Error::io(IoKind::InvalidData, "invalid UUID: invalid character"));
    out.bytes[nibble / 2] |= static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : value);
    ++nibble;
  }
  return out;
}

// The accepted forms differ in length (32, 36, 38 and 45), so at most one can match; text of
// another length fails in parse().
Result<Uuid> Uuid::parse_any_form(std::string_view text) {
  if (text.size() == kDigits) return parse_digits(text);
  if (text.size() == kTextLength + 2 && text.front() == '{' && text.back() == '}') {
    return parse(text.substr(1, kTextLength));
  }
  if (text.size() == kUrnPrefix.size() + kTextLength && text.starts_with(kUrnPrefix)) {
    return parse(text.substr(kUrnPrefix.size()));
  }
  return parse(text);
}

std::string Uuid::to_string() const {
  char text[kTextLength + 1];
  uuid_unparse_lower(bytes.data(), text);
  return std::string(text, kTextLength);
}

std::string new_uuid_v4() { return Uuid::new_v4().to_string(); }

bool is_uuid(std::string_view text) { return Uuid::parse(text).has_value(); }

}  // namespace corvandel::util
