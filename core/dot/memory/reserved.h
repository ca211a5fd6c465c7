// Keys that belong to the program itself (the test and build commands, the
// brain model): facts from the brain or from agents must not set them.
#pragma once

#include <string_view>

namespace corvandel::dot::memory::reserved {

// Case, "-", ":", "_" and runs of white space do not matter; any key that
// begins with a reserved word is reserved ("testing", "run anything").
bool is_reserved_key(std::string_view key);

}  // namespace corvandel::dot::memory::reserved
