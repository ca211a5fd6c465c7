// Discovery of memory tools already on this machine.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace corvandel::memory::discover {

// A port as a settings file writes it: a JSON integer from 0 to 65535, or
// a text of decimal digits (one leading "+" allowed) within that range.
std::optional<std::uint16_t> parse_port(const nlohmann::json& value);

}  // namespace corvandel::memory::discover
