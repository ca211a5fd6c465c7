// Hides the machine's file-system paths in text that leaves the owner:
// absolute paths into users' or system folders, Windows drive and network
// paths and file:// addresses become "<host path>", while the text around
// them, down to the punctuation that ends a sentence, stays.
#pragma once

#include <string>
#include <string_view>

namespace corvandel::util {
class Regex;
}  // namespace corvandel::util

namespace corvandel::mcp_server::authz::filter {

inline constexpr std::string_view kPlaceholder = "<host path>";

// Compiled on the first call, then shared read-only by every thread.
const util::Regex& path_pattern();

// The text with every path replaced; a text without one comes back as is.
std::string replace_paths(std::string_view text);

}  // namespace corvandel::mcp_server::authz::filter
