// Reading the loosely shaped JSON records of agents' stores. Internal to
// the readers: it needs the full nlohmann header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvandel::adapters::records {

// One line as JSON (strictly read); none when it does not parse.
std::optional<nlohmann::json> parse_line(std::string_view line);

// The member of an object, or null when the value is no object or lacks it.
const nlohmann::json* member(const nlohmann::json& value, const char* key);
// The member when it is a string.
const std::string* string_member(const nlohmann::json& value, const char* key);

}  // namespace corvandel::adapters::records
