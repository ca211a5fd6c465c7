// Internal to the protowire module (and its tests): the input limit and the
// varint reader below the field splitter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvandel::protowire {

// Inputs above this many bytes give no texts.
inline constexpr size_t kMaxInput = 4 * 1024 * 1024;

struct VarintRead {
  std::uint64_t value;
  size_t next;  // the position after its last byte
};
// At most ten bytes; of the tenth only its lowest bit (bit 63) is used.
std::optional<VarintRead> read_varint(std::string_view input, size_t position);

}  // namespace corvandel::protowire
