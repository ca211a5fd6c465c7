// Reading the loosely shaped JSON records of agents' stores. Internal to
// the readers: it needs the full nlohmann header.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvandel::adapters::records {

// One line as JSON (strictly read); none when it does not parse.
std::optional<nlohmann::json> parse_line(std::string_view line);

// The member of an object, or null when the value is no object or lacks it.
const nlohmann::json* member(const nlohmann::json& value, const char* key);
// The member when it is a string.
const std::string* string_member(const nlohmann::json& value, const char* key);

// The keys leading from a line's top object to one member.
using KeyPath = std::vector<std::string_view>;

// For a listing that reads thousands of head lines: the string members at
// `paths` of a line that parse_line would accept, without building the
// value (none for a member that is absent or no string). Answers only
// where a quick check settles it; none for anything unusual (an escape
// other than a plain one, in a key or a wanted value any escape, an
// exponent, a syntax error), and the caller then parses the line in full.
std::optional<std::vector<std::optional<std::string_view>>> quick_strings(std::string_view line,
                                                                          std::span<const KeyPath> paths);

}  // namespace corvandel::adapters::records
