// The memory bridge's text filters used outside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvandel::memory_bridge {

struct Stripped {
  std::string text;
  // Outermost spans removed; stops at its maximum.
  std::uint32_t spans = 0;
};

// Removes every span the user marked with <private> ... </private> (tag
// names in any case, nested spans counted); an unclosed span hides the
// rest of the text.
Stripped strip_private(std::string_view text);

}  // namespace corvandel::memory_bridge
