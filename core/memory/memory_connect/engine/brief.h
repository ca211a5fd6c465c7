// Messages the memory connect engine keeps (in a receipt, or returned to
// the window) stay short: an installer's whole output is no message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvandel::memory_connect::engine {

inline constexpr std::size_t kBriefChars = 400;

// The text trimmed of white space; past kBriefChars characters (Unicode
// scalars, not bytes) its first kBriefChars followed by "…".
std::string brief(std::string_view text);

}  // namespace corvandel::memory_connect::engine
