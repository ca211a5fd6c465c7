// Words of a text split at Unicode white space, and lengths counted in
// Unicode scalar values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvandel::util {

// The non-empty runs between Unicode white space, in order. Invalid UTF-8
// bytes count as word characters.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Those runs joined with single spaces: trimmed, line breaks gone.
std::string collapse_whitespace(std::string_view text);

// The number of Unicode scalar values of valid UTF-8 text.
size_t char_count(std::string_view text);

// The first `count` scalar values of valid UTF-8 text.
std::string_view take_chars(std::string_view text, size_t count);

}  // namespace corvandel::util
