// Strict JSON reading for a document that holds one map in which the later
// of two equal keys counts (a file format shared with other tools). Apart
// from json.h so that the many files including it are not rebuilt for it.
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

}  // namespace corvandel::util
