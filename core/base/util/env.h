// The one reader of this process's environment variables. Callers differ
// in two rules only, each said at the call: whether an empty value counts
// as unset, and whether a value must be valid UTF-8 to count.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvandel::util {

enum class EmptyVar { IsValue, IsUnset };

// The value as stored, or none when unset (or empty, when told so).
std::optional<std::string> env_var(std::string_view name, EmptyVar empty = EmptyVar::IsValue);

// As env_var, and none also when the value is not valid UTF-8: for values
// read as text rather than as paths or bytes.
std::optional<std::string> env_text(std::string_view name, EmptyVar empty = EmptyVar::IsValue);

}  // namespace corvandel::util
