// Value rules shared by files and variables for the text kinds that need
// more than a word list.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/setup/config/keys.h"

namespace corvandel::config::values {

// Checks text against the rule of a Url, EnvName, ModelId, MemoryBackend or
// IdList kind; every other kind passes. Gives the message on refusal.
std::optional<std::string> check(const keys::Kind& kind, std::string_view key,
                                 std::string_view text);

// An http(s) URL with a host, no credentials, query, fragment, quotes,
// braces, backslashes, white space or control characters; at most 2048 bytes.
bool is_url(std::string_view text);

// 1-4096 bytes without control characters.
bool is_path(std::string_view text);
// host:port split at the last ":"; a non-empty host and a port 1-65535,
// optionally written with a leading "+".
bool is_bind(std::string_view text);

}  // namespace corvandel::config::values
