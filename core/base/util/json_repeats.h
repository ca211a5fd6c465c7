// Strict JSON reading for documents in which the later of two equal keys
// counts: a map in a file format shared with other tools, and peers'
// messages whose protocol says so. Apart from json.h so that the many
// files including it are not rebuilt for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::util {

// parse_strict, except that in the object at `path` (member names from the
// root object) a repeated key replaces the earlier value.
[[nodiscard]] Result<nlohmann::json> parse_strict_later_wins_at(std::string_view text,
                                                                const std::vector<std::string>& path);

// parse_strict, except that every repeated key replaces the earlier value
// (the nesting limit still holds).
[[nodiscard]] Result<nlohmann::json> parse_later_wins(std::string_view text);

}  // namespace corvandel::util
