// bech32 of BIP-173 (checksum constant 1), encoding only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::connector::identity::bech32 {

// 8-bit bytes regrouped into 5-bit groups, the last one padded with zeros.
std::vector<std::uint8_t> to_five_bit_groups(std::span<const std::uint8_t> bytes);
// `hrp` (lower-case, 1 to 83 printable ASCII characters), "1", the groups
// and the six checksum characters, all in lower case.
[[nodiscard]] Result<std::string> encode(std::string_view hrp, std::span<const std::uint8_t> groups);

}  // namespace corvandel::connector::identity::bech32
