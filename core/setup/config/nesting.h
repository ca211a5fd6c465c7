// How deeply a TOML document nests, found before the TOML library reads it:
// the library descends once per level of a dotted key or table header, so a
// file from an opened repository could otherwise exhaust the stack. Internal
// to the configuration module.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace corvandel::config::parse {

// Deeper than any real configuration file (ours nest three levels), far
// below the depth at which the library runs out of stack (thousands).
inline constexpr std::size_t kMaxNesting = 128;

// The byte offset where the document first nests deeper than `limit`
// levels, counting each part of a dotted key or table header and each
// enclosing inline table or array; none when it never does. Strings and
// comments do not count. Malformed text is left to the TOML reader.
std::optional<std::size_t> nesting_beyond(std::string_view text, std::size_t limit = kMaxNesting);

}  // namespace corvandel::config::parse
