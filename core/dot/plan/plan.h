// dot's plan: the brain's answer to one task (project, agent, prompt, when
// it is done, the test command that proves it, the task kind).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Everything the brain is told when it plans a task.
struct PlanContext {
  std::string task;
  std::string memory;  // the memory index
  std::string file_tree;
  std::string git_log;
  // The projects and installed agents the brain may choose from; an empty
  // list leaves the plan's choice unchecked.
  std::vector<std::filesystem::path> projects;
  std::vector<model::AgentName> agents;
  // The user's own choices, which win over the brain's.
  std::optional<std::filesystem::path> project;
  std::optional<model::AgentName> agent;
};

// Sends one prompt to the brain and gives back its answer.
using Ask = std::function<Result<std::string>(const std::string& prompt)>;

// The planning prompt: dot's rules, the answer's shape, then the context
// as data.
std::string prompt(const PlanContext& context);
// Asks the brain for a plan; a rejected answer is quoted back once, and a
// second rejection fails with "the brain gave an invalid plan twice".
// Errors of `ask` are returned as they are.
[[nodiscard]] Result<Plan> make(const PlanContext& context, const Ask& ask);
// The plan in a brain's answer: its first JSON object read strictly, with
// the required texts not blank.
[[nodiscard]] Result<Plan> parse(std::string_view answer);
// The first balanced JSON object of the text (strings and escapes
// respected), as a slice of it; none when the first "{" never closes.
std::optional<std::string_view> extract_object(std::string_view text);
// The plan with the user's choices applied and its kind normalised, or an
// error when its agent is not installed or its project is not known.
[[nodiscard]] Result<Plan> validate(Plan plan, const PlanContext& context);

}  // namespace corvandel::dot::plan
