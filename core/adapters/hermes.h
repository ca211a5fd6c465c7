// Pieces of the Hermes lane used outside it.
#pragma once

#include <string>
#include <string_view>

namespace corvandel::adapters::hermes {

// One single-quoted shell word, every inner ' written as '\''.
std::string shell_quote(std::string_view text);

}  // namespace corvandel::adapters::hermes
