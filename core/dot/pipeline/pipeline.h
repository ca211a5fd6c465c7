// dot's task pipeline, as far as others call into it: the routing settings
// a project's configuration gives.
#pragma once

#include <filesystem>

#include "core/base/util/error.h"
#include "core/spend/routing/routing.h"

namespace corvandel::dot {

// The routing part of the configuration resolved for the project with the
// Corvandel home. A configuration error fails with its text, a line feed
// and "fix the config (see `corvandel config validate`)".
[[nodiscard]] Result<routing::RoutingSettings> routing_settings(const std::filesystem::path& project);

}  // namespace corvandel::dot
