// Strict JSON reading and compact writing over nlohmann-json.
//
// nlohmann on its own keeps the last of two duplicate keys without a word;
// our stores must refuse such documents instead, so everything that reads
// JSON goes through parse_strict. Field-by-field reading lives in
// core/base/util/json_read.h, which needs the full nlohmann header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::util {

struct JsonParseOptions {
  // Accept /* */ and // comments (JSON-with-comments files).
  bool ignore_comments = false;
};

// Parses exactly one JSON value. Refuses duplicate keys at any depth
// ("duplicate field `k`"), arrays and objects nested more than 128 deep,
// anything but whitespace after the value, and every syntax error (with
// nlohmann's line and column).
[[nodiscard]] Result<nlohmann::json> parse_strict(std::string_view text, JsonParseOptions options = {});

// One line, no spaces, keys in the value's own order. Non-ASCII text stays
// UTF-8; invalid UTF-8 inside strings becomes U+FFFD instead of throwing.
std::string to_compact(const nlohmann::ordered_json& value);
std::string to_compact(const nlohmann::json& value);

// Lenient member access for messages of outside programs (agents' protocol
// lines), where a member of the wrong shape counts as absent rather than
// failing the whole message. The member `key` of `value` when `value` is
// an object holding it, else nullptr.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);
// A copy of the member, or null when `value` has none.
nlohmann::json member_or_null(const nlohmann::json& value, std::string_view key);
// The member when it is a text.
std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key);

// The text, or null when there is none: how records write an absent text.
nlohmann::json text_or_null(const std::optional<std::string>& text);

}  // namespace corvandel::util
