// Reading the JSON that agent tools print, possibly after lines of log text.
// Callers include <nlohmann/json.hpp> to use the value.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvandel::util {

// The whole text as JSON, else everything from the first line starting
// with "[" or "{", else none.
std::optional<nlohmann::json> parse_json_output(std::string_view text);

}  // namespace corvandel::util
