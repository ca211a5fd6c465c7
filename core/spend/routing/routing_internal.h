// Internal to the routing module (and its tests): the escalated route for a
// fix round and the agent command line of a route.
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

// The routes of one task's first agent run and of its fix round after a
// failed test command.
struct Routes {
  Route primary;
  // The escalated route, or a copy of primary when escalation gives none.
  Route escalation;

  static Routes create(const RoutingSettings& settings, Route primary);

  bool operator==(const Routes&) const = default;
};

// The route one tier up for the fix round; none when escalation is off,
// the route is strong already, or no next-tier model is configured.
std::optional<Route> escalate(const RoutingSettings& settings, const Route& route);

// The model flag and value for an agent's command line.
std::array<std::string, 2> model_args(model::AgentName agent, const std::string& model);
// The headless argument list (without the program) for running the route's
// agent on one prompt with the route's model.
std::vector<std::string> agent_args(const Route& route, const std::string& prompt);

}  // namespace corvandel::routing
