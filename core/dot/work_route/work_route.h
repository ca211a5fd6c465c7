// Which agent, tier and model do a planned dot task: the configured
// routing, with work that removes or moves files through git taken away
// from claude.
#pragma once

#include <functional>
#include <string_view>

#include "core/base/util/error.h"
#include "core/spend/routing/routing.h"

namespace corvandel::dot {
struct TaskRequest;
}
namespace corvandel::dot::plan {
struct Plan;
}

namespace corvandel::dot::work_route {

inline constexpr std::string_view kGitRmMv = "engine:git_rm_mv";
inline constexpr std::string_view kGitRmMvNoCodex = "engine:git_rm_mv_no_codex";

// Some word "git" directly followed by "rm" or "mv", once every word is
// stripped of the characters around it that are no letters or digits.
bool runs_git_rm_or_mv(std::string_view text);

// Codex is installed and signed in (its status asked for 10 seconds at most).
bool codex_ready();

// The route of the request's kind (else the plan's, when it names one) on
// the plan's agent; the plan's agent becomes the route's engine. Fails only
// when the routing settings give no model.
[[nodiscard]] Result<routing::Route> pick(const routing::RoutingSettings& settings, const TaskRequest& request,
                                          plan::Plan& plan);
// As above, asking `codex_usable` instead of codex_ready.
[[nodiscard]] Result<routing::Route> pick(const routing::RoutingSettings& settings, const TaskRequest& request,
                                          plan::Plan& plan, const std::function<bool()>& codex_usable);

}  // namespace corvandel::dot::work_route
