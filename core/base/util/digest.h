// SHA-256 digests of short texts (tokens, paths) and their constant-time
// comparison.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvandel::util {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::string_view bytes);
// Lower-case hexadecimal, 64 characters.
std::string sha256_hex(std::string_view bytes);
// Takes as long whatever the digests hold, so that a secret's digest
// compared with a guess tells nothing by its timing.
bool same_digest(const Sha256& a, const Sha256& b);

}  // namespace corvandel::util
