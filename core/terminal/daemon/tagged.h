// Internal to the daemon protocol: reading the "type" tag of an internally
// tagged message. Needs the full nlohmann header.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/util/error.h"

namespace corvandel::daemon::protocol::detail {

// The index of the object's "type" in `tags`. Fails for a value that is not
// an object, a missing or non-text "type", and a tag outside `tags`,
// naming the rejected tag and listing the valid ones in order. `what`
// names the message, e.g. "internally tagged enum Request".
[[nodiscard]] Result<std::size_t> read_tag(const nlohmann::json& value, std::span<const std::string_view> tags,
                                           std::string_view what);

}  // namespace corvandel::daemon::protocol::detail
