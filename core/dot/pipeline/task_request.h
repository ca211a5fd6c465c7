// One dot task as its starter hands it to the pipeline.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/agents/model/agent_name.h"
#include "core/spend/routing/routing.h"

namespace corvandel::dot {

struct TaskRequest {
  // The sentence as given, untrimmed.
  std::string task;
  // The folder the request comes from.
  std::filesystem::path cwd;
  std::optional<std::filesystem::path> project;
  // The run id, which becomes the report's id; a new UUID when absent.
  std::optional<std::string> id;
  // An outside task id (the tool backends'), stamped on every turn record.
  std::optional<std::string> task_id;
  bool dry_run = false;
  // No project was chosen: the brain picks one even when cwd lies in a
  // repository.
  bool global = false;
  // Overrides the plan's kind.
  std::optional<routing::TaskKind> kind;
  std::optional<model::AgentName> agent;
  std::optional<model::AgentName> brain;

  bool operator==(const TaskRequest&) const = default;
};

}  // namespace corvandel::dot
