// Compact JSON text handled as text: strings escaped as to_compact writes
// them, and a check that a text is already what to_compact would write,
// so that a peer's compact answer can be passed on without building and
// writing its value again.
#pragma once

#include <string>
#include <string_view>

namespace corvandel::util {

// Appends `valid_utf8` as a JSON string, escaped exactly as to_compact
// escapes a string value.
void append_json_string(std::string& out, std::string_view valid_utf8);

// True only when parse_strict accepts `text` and to_compact writes the
// value it reads as `text` again, byte for byte. False for some texts
// that qualify too (escapes in keys, deep nesting): callers then parse.
bool is_compact_json(std::string_view text);

}  // namespace corvandel::util
