// The local engine's TCP port on 127.0.0.1, shared by the desktop, which
// starts and calls the engine, and the engine itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvandel::v0 {

inline constexpr std::uint16_t kDefaultEnginePort = 8765;

// CORVANDEL_API_PORT when it is an unsigned decimal number from 1 to 65535
// ("+9000" included); 8765 otherwise (unset, empty, blanks, 0, too large).
std::uint16_t engine_port();
std::uint16_t engine_port_from(const std::optional<std::string_view>& value);

}  // namespace corvandel::v0
