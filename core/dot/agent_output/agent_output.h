// What dot's readers of an agent's captured output share: the output's
// lines, each read as JSON when it is one complete value, and the lenient
// member rules of outside programs' JSON (a member of the wrong shape is
// absent). Needs the full nlohmann header, so only .cpp files include it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvandel::dot::agent_output {

// The output split at each line feed; a carriage return right before the
// line feed belongs to the separator. A trailing line feed leaves an empty
// last line.
std::vector<std::string_view> lines(std::string_view output);

// The value when the text is exactly one complete JSON value.
std::optional<nlohmann::json> parse(std::string_view text);

// The output with Unicode white space trimmed at both ends.
std::string_view trim(std::string_view text);

// A JSON string that is not blank, trimmed; nothing for any other value.
std::optional<std::string> non_empty_text(const nlohmann::json* value);

// A JSON integer that fits a signed 64-bit number; a fraction, a larger
// integer or any other value is no count.
std::optional<std::int64_t> count(const nlohmann::json* value);

// Any JSON number as a double.
std::optional<double> number(const nlohmann::json* value);

// US dollars as millionths, rounded half away from zero and held to the
// signed 64-bit range; nothing unless the amount is finite and not negative.
std::optional<std::int64_t> dollars_to_micros(double dollars);

// The member `key` of an object, or nullptr.
const nlohmann::json* member(const nlohmann::json* value, std::string_view key);

}  // namespace corvandel::dot::agent_output
