// dot's plan: the brain's answer to one task (project, agent, prompt, when
// it is done, the test command that proves it, the task kind).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"

namespace corvandel::dot::plan {

struct Plan {
  std::string project;
  // Checked against the installed agents by validation.
  model::AgentName agent = model::AgentName::Claude;
  std::string prompt;
  std::string done_when;
  std::optional<std::string> test_command;
  std::optional<std::string> kind;

  bool operator==(const Plan&) const = default;
};

// All six keys in order, null for an absent test command or kind.
void to_json(nlohmann::ordered_json& out, const Plan& plan);
// Refuses unknown keys and missing required ones; null reads as absent.
[[nodiscard]] Result<Plan> read_plan(const nlohmann::json& value);

}  // namespace corvandel::dot::plan
