/*
 * Settles the route for a planned task and writes the chosen engine back into the plan. pick
 * resolves the configured route first, and only when that gives Claude does it scan the task and
 * the plan's prompt for git rm or git mv. A hit moves the route to Codex if the settings yield
 * such a route and Codex is usable; otherwise Claude keeps the work and the route's reason says
 * so.
 */
#include "core/dot/work_route/work_route.h"

#include <chrono>
#include <optional>
#include <string>

#include "core/agents/adapters/auth.h"
#include "core/agents/adapters/install.h"
#include "core/base/util/regex.h"
#include "core/base/util/words.h"
#include "core/dot/pipeline/task_request.h"
#include "core/dot/plan/plan.h"

namespace corvandel::dot::work_route {

namespace {

using model::AgentName;

// A word without the characters around it that are no letters or digits.
std::string_view core_of(std::string_view word) {
  // Strips the edges only: "(git)," gives git, git-rm stays whole, and a word of mere punctuation
  // gives an empty core. Being static, the pattern is compiled once.
  static const util::Regex pattern = util::Regex::compile_builtin(
      R"(^[^\p{Alphabetic}\p{N}]*+(.*?)[^\p{Alphabetic}\p{N}]*+$)", "word core pattern", util::Regex::kDotAll);
  const auto match = pattern.find(word);
  if (!match) return {};
  return *match->group(1);
}

std::optional<routing::TaskKind> kind_of(const TaskRequest& request, const plan::Plan& plan) {
  if (request.kind) return request.kind;
  if (!plan.kind) return std::nullopt;
  // An unknown kind name in the plan counts as no kind, not as an error.
  auto parsed = routing::task_kind_from_str(*plan.kind);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Claude's route, moved to codex when codex can take it.
routing::Route away_from_claude(const routing::RoutingSettings& settings, routing::Route route,
                                const std::function<bool()>& codex_usable) {
  auto moved = routing::moved(settings, route, AgentName::Codex, std::string(kGitRmMv));
  // The settings are asked first, so the slower check of Codex is skipped when there is no route
  // to move to.
  if (moved && codex_usable()) return std::move(*moved);
  route.reason = std::string(kGitRmMvNoCodex);
  return route;
}

}  // namespace

bool runs_git_rm_or_mv(std::string_view text) {
  bool after_git = false;
  for (std::string_view word : util::split_whitespace(text)) {
    const std::string_view core = core_of(word);
    if (after_git && (core == "rm" || core == "mv")) return true;
    // Set anew for each word, so only direct neighbours match: git -C dir rm does not.
    after_git = core == "git";
  }
  return false;
}

bool codex_ready() {
  using namespace std::chrono_literals;
  const auto install = adapters::install::detect_capped(AgentName::Codex, std::nullopt);
  if (!install) return false;
  return adapters::auth::auth_status_within(AgentName::Codex, *install, 10s).authenticated == true;
}

Result<routing::Route> pick(const routing::RoutingSettings& settings, const TaskRequest& request, plan::Plan& plan) {
  return pick(settings, request, plan, codex_ready);
}

Result<routing::Route> pick(const routing::RoutingSettings& settings, const TaskRequest& request, plan::Plan& plan,
                            const std::function<bool()>& codex_usable) {
  auto route = routing::resolve(settings, plan.agent, kind_of(request, plan));
  // Returning here leaves plan.agent as it was.
  if (!route) return route;
  if (route->engine == AgentName::Claude && (runs_git_rm_or_mv(request.task) || runs_git_rm_or_mv(plan.prompt))) {
    route = away_from_claude(settings, std::move(*route), codex_usable);
  }
  plan.agent = route->engine;
  return route;
}

}  // namespace corvandel::dot::work_route
