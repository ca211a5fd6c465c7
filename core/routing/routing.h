// Routing tiers, task kinds and the routing part of the configuration.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/agent_name.h"

namespace corvandel::routing {

// Ordered from the cheapest model to the strongest.
enum class Tier { Cheap, Medium, Strong };

inline constexpr std::array<Tier, 3> ALL_TIERS = {Tier::Cheap, Tier::Medium, Tier::Strong};

// "cheap", "medium" or "strong".
std::string_view tier_name(Tier tier);
// Accepts exactly those three words after trimming surrounding white space.
std::optional<Tier> parse_tier(std::string_view text);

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

inline constexpr std::array<TaskKind, 9> ALL_TASK_KINDS = {
    TaskKind::Implementation, TaskKind::Refactor,       TaskKind::Tests,
    TaskKind::Docs,           TaskKind::Debugging,      TaskKind::Architecture,
    TaskKind::SecurityReview, TaskKind::FinalReview,    TaskKind::RepeatedFailure,
};

// "implementation", "security-review", ...
std::string_view task_kind_id(TaskKind kind);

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
  std::vector<TierModel> models;
  bool operator==(const RoutingSettings&) const = default;
};

}  // namespace corvandel::routing
