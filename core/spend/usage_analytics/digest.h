// SHA-256 written as lower-case hexadecimal, for the store's and the
// import's ids.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace corvandel::usage_analytics {

// The digest of the parts fed one after another.
std::string sha256_hex(std::initializer_list<std::string_view> parts);

}  // namespace corvandel::usage_analytics
