// Internal to the limits module (and its tests): reading a record's optional
// event, which no other module does.
#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/limits/limits.h"
#include "core/base/util/error.h"

namespace corvandel::limits {

// Null reads as no event.
[[nodiscard]] Result<std::optional<LimitEvent>> read_optional_limit_event(const nlohmann::json& value);

}  // namespace corvandel::limits
