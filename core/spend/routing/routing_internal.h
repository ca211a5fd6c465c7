// Internal to the routing module (and its tests): the escalated route for a
// fix round.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"
#include "core/spend/routing/routing.h"

namespace corvandel::routing {

// The route one tier up for the fix round; none when escalation is off,
// the route is strong already, or no next-tier model is configured.
std::optional<Route> escalate(const RoutingSettings& settings, const Route& route);

// The model flag and value for an agent's command line.
std::array<std::string, 2> model_args(model::AgentName agent, const std::string& model);

}  // namespace corvandel::routing
