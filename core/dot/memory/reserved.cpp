/*
 * Decides whether a memory key is kept for the program by evening out its spelling and comparing
 * its beginning with a fixed list.
 */
#include "core/dot/memory/reserved.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/base/util/unicode.h"
#include "core/base/util/words.h"

namespace corvandel::dot::memory::reserved {

namespace {

// Each entry must stay in lower case with single spaces, because it is compared with an already
// normalised key.
constexpr std::array<std::string_view, 7> kReservedStarts = {
    "test command", "test", "build command", "run", "command", "script", "brain model",
};

}  // namespace

bool is_reserved_key(std::string_view key) {
  std::string spaced = util::unicode_lower(key);
  std::replace_if(spaced.begin(), spaced.end(), [](char c) { return c == '-' || c == ':' || c == '_'; }, ' ');
  // Collapsing has to follow the replacement: "Build_-Command" first becomes "build  command" with
  // two spaces, then "build command", which matches.
  std::string normal = util::collapse_whitespace(spaced);
  return std::any_of(kReservedStarts.begin(), kReservedStarts.end(),
                     [&](std::string_view start) { return std::string_view(normal).starts_with(start); });
}

}  // namespace corvandel::dot::memory::reserved
