// Task routing settings: which tier a piece of work starts at and which
// model an agent runs for that tier, and the route one piece of work takes.
// Escalation and agent command lines stay inside the module
// (routing_internal.h).
#pragma once

#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"

namespace corvandel::routing {

// Ordered from the cheapest model to the strongest.
enum class Tier { Cheap, Medium, Strong };

inline constexpr std::array<Tier, 3> ALL_TIERS = {Tier::Cheap, Tier::Medium, Tier::Strong};

// "cheap", "medium" or "strong": the display and JSON form.
std::string_view tier_name(Tier tier);
// Accepts exactly those three words after trimming surrounding white space.
std::optional<Tier> parse_tier(std::string_view text);
std::ostream& operator<<(std::ostream& out, Tier tier);

enum class TaskKind {
  Implementation,
  Refactor,
  Tests,
  Docs,
  Debugging,
  Architecture,
  SecurityReview,
  FinalReview,
  RepeatedFailure,
};

// The order of every listing of all kinds.
inline constexpr std::array<TaskKind, 9> ALL_TASK_KINDS = {
    TaskKind::Implementation, TaskKind::Refactor,       TaskKind::Tests,
    TaskKind::Docs,           TaskKind::Debugging,      TaskKind::Architecture,
    TaskKind::SecurityReview, TaskKind::FinalReview,    TaskKind::RepeatedFailure,
};

// "implementation", "security-review", ...: the display and JSON form.
std::string_view task_kind_id(TaskKind kind);
std::ostream& operator<<(std::ostream& out, TaskKind kind);

// The model an agent runs at one tier; empty when none is configured.
struct TierModel {
  model::AgentName agent;
  Tier tier;
  std::string model;
  bool operator==(const TierModel&) const = default;
};

struct RoutingSettings {
  Tier default_tier = Tier::Medium;
  // Whether the fix round after a failed test command runs one tier up.
  bool escalate_on_gate_failure = false;
  // One starting tier per task kind, in task-kind order.
  std::vector<std::pair<TaskKind, Tier>> kind_tiers;
  // Claude, Codex, OpenCode and Copilot, each with cheap, medium, strong.
  std::vector<TierModel> models;

  // The first non-empty model configured for the agent and tier; fails with
  // "[routing] names no <tier> model for <agent>; tasks run on claude,
  // codex, opencode, copilot".
  [[nodiscard]] Result<std::string> model(model::AgentName agent, Tier tier) const;

  bool operator==(const RoutingSettings&) const = default;
};

// JSON: ids as strings.
void to_json(nlohmann::json& out, Tier tier);
void to_json(nlohmann::ordered_json& out, Tier tier);
void to_json(nlohmann::json& out, TaskKind kind);
void to_json(nlohmann::ordered_json& out, TaskKind kind);

// Exactly one of the three words, as stored in records.
[[nodiscard]] Result<Tier> read_tier(const nlohmann::json& value);
// As parse_tier, failing with
// "unknown tier \"<input>\"; use cheap, medium or strong".
[[nodiscard]] Result<Tier> tier_from_str(std::string_view text);
// Trims surrounding white space, then matches an id exactly; fails with
// "unknown task kind \"<input>\"; use one of implementation, refactor, ...".
[[nodiscard]] Result<TaskKind> task_kind_from_str(std::string_view text);

// One routing decision. Stored in task reports and copied into turn
// records, so its JSON shape is a stored format.
struct Route {
  model::AgentName engine = model::AgentName::Claude;
  // Absent for work resolved without a task kind.
  std::optional<TaskKind> kind;
  Tier tier = Tier::Medium;
  std::string model;
  // "default", "kind:<id>", "escalated:gate_failed" or the caller's text
  // for a route moved to another agent.
  std::string reason;

  bool operator==(const Route&) const = default;
};

// The route for work of a kind (or of no kind) on an agent; fails as
// RoutingSettings::model does.
[[nodiscard]] Result<Route> resolve(const RoutingSettings& settings, model::AgentName agent,
                                    std::optional<TaskKind> kind);
// The same tier and kind on another agent, with the caller's reason.
[[nodiscard]] Result<Route> moved(const RoutingSettings& settings, const Route& route, model::AgentName agent,
                                  std::string reason);

// The routes of one task's first agent run and of its fix round after a
// failed test command.
struct Routes {
  Route primary;
  // The escalated route, or a copy of primary when escalation gives none.
  Route escalation;

  static Routes create(const RoutingSettings& settings, Route primary);

  bool operator==(const Routes&) const = default;
};

// The headless argument list (without the program) for running the route's
// agent on one prompt with the route's model.
std::vector<std::string> agent_args(const Route& route, const std::string& prompt);

// {"engine","kind","tier","model","reason"}, kind null when absent.
void to_json(nlohmann::ordered_json& out, const Route& route);
// Requires engine, tier, model and reason; a missing or null kind is
// absent; unknown keys are ignored.
[[nodiscard]] Result<Route> read_route(const nlohmann::json& value);

}  // namespace corvandel::routing
