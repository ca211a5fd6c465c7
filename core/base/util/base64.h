// Base64 (RFC 4648): the standard alphabet with "=" padding, decoded
// strictly, and the URL-safe alphabet without padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::util {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Appends what base64_encode(bytes) gives to `out`.
void base64_encode_append(std::string& out, std::string_view bytes);
// Base64 with the URL-safe alphabet ("-" and "_"), no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Refuses characters outside the alphabet (whitespace included), a length
// that is not a multiple of 4, padding other than the canonical one, and
// non-zero bits after the last byte. The empty text gives no bytes.
[[nodiscard]] Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace corvandel::util
