// Reading TOML text through toml++ without meeting its fault: Debian's
// toml++ 3.3.0 reaches __builtin_unreachable() when it tests many
// characters beyond ASCII for white space, which it does wherever it
// expects syntax rather than string content.
#pragma once

#include <string_view>

#include <toml++/toml.h>

namespace corvandel::util {

// toml::parse, refusing first (as a toml::parse_error at that character)
// text with a character beyond ASCII where the reader would test it: outside
// strings and comments, right after a backslash in a basic string, and first
// on a line continued by a backslash in a multi-line basic string. Only the
// last is valid TOML; \u escapes say the same there.
toml::table parse_toml(std::string_view text);

}  // namespace corvandel::util
