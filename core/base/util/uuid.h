// Random (version 4) UUIDs and strict parsing of their hyphenated form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/util/error.h"

namespace corvandel::util {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid new_v4();
  // Exactly 36 characters: hexadecimal digits (either case) with "-" at
  // offsets 8, 13, 18 and 23. Version and variant are not checked.
  [[nodiscard]] static Result<Uuid> parse(std::string_view text);
  // Also 32 digits without hyphens, the hyphenated form in braces, and the
  // hyphenated form after "urn:uuid:".
  [[nodiscard]] static Result<Uuid> parse_any_form(std::string_view text);
  // Lower-case hyphenated form.
  std::string to_string() const;

  auto operator<=>(const Uuid&) const = default;
};

// A fresh random UUID in lower-case hyphenated form (36 characters).
std::string new_uuid_v4();
// Whether the text is a UUID in hyphenated form, as Uuid::parse reads it.
bool is_uuid(std::string_view text);

}  // namespace corvandel::util
