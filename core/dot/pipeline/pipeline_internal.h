// Internal to the pipeline and its tests: the steps of a task as
// replaceable operations, so the order and the report's filling can be
// checked without agents.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/util/error.h"
#include "core/dot/pipeline/pipeline.h"
#include "core/dot/pipeline/task_request.h"
#include "core/dot/plan/plan.h"
#include "core/dot/report/report.h"
#include "core/dot/task_log/task_log.h"
#include "core/dot/turns/turns.h"
#include "core/spend/routing/routing.h"

namespace corvandel::dot::pipeline {

// Plans with the chosen brain (and its fallback after a usage limit).
using Planner = std::function<Result<plan::Plan>(const plan::PlanContext& context)>;

// Something held until the step returns (a run slot).
using Held = std::shared_ptr<void>;

struct GlobalSteps {
  // Loads the routing settings for the folder; only their failure counts.
  std::function<Result<void>(const std::filesystem::path& cwd)> check_settings;
  std::function<Result<Planner>(const TaskRequest& request)> choose_brain;
  std::function<Result<std::vector<std::filesystem::path>>()> known_projects;
  // The recent task lines of every project and the memory index.
  std::function<Result<std::string>()> memory_index;
  std::function<std::vector<model::AgentName>()> installed_agents;
  std::function<Result<Held>()> take_slot;
  std::function<Result<report::Report>(const TaskRequest& request, const std::filesystem::path& root)> in_project;
  std::function<Result<report::Report>(const std::filesystem::path& project, const std::string& task,
                                       const std::optional<std::string>& brain,
                                       const std::optional<std::string>& agent,
                                       const std::optional<std::string>& id)>
      in_project_worker;
};

GlobalSteps real_global_steps();

// The brain chosen for a project run.
struct ProjectBrain {
  // The label of the brain that planned (a fallback may have replaced the
  // one chosen first).
  std::function<std::string()> label;
  // Plans with the brain (and its fallback); every turn the brain answered
  // is appended to `turns`, whether planning succeeds or not.
  std::function<Result<plan::Plan>(const plan::PlanContext& context, std::vector<turns::TurnRecord>& turns)> plan;
  // The worktree run's own brain calls go through this.
  std::shared_ptr<const void> brain;
};

// The agent run of a routed plan: its program found, its command line and
// the run in a worktree.
struct AgentRun {
  std::function<Result<std::string>(const report::Report& report)> command;
  // Fills the running line's worktree once it exists.
  std::function<Result<report::Report>(report::Report report, task_log::TaskLog& log, task_log::TaskLine& running)>
      run_in_worktree;
};

struct ProjectSteps {
  std::function<Result<routing::RoutingSettings>(const std::filesystem::path& root)> settings;
  std::function<Result<ProjectBrain>(const TaskRequest& request)> choose_brain;
  std::function<Result<task_log::TaskLog>()> open_log;
  std::function<Result<std::string>(const std::filesystem::path& root, const std::vector<std::string>& recent)>
      memory_index;
  // The project's file tree and recent Git log.
  std::function<Result<std::pair<std::string, std::string>>(const std::filesystem::path& root)> tree_and_log;
  std::function<std::vector<model::AgentName>()> installed_agents;
  std::function<std::string()> new_id;
  std::function<Result<routing::Route>(const routing::RoutingSettings& settings, const TaskRequest& request,
                                       plan::Plan& plan)>
      route;
  // Fails when the plan's agent cannot run here.
  std::function<Result<AgentRun>(const ProjectBrain& brain, const routing::RoutingSettings& settings,
                                 const routing::Route& route, model::AgentName agent,
                                 const std::filesystem::path& root)>
      agent_run;
  // The task-log line of the report with this result.
  std::function<task_log::TaskLine(const report::Report& report, const std::string& result)> task_line;
  std::function<std::int64_t()> now;
};

ProjectSteps real_project_steps();

Result<report::Report> run_in_project_with(const TaskRequest& request, const std::filesystem::path& root,
                                           const ProjectSteps& steps);

// Why the plan's test command may not run, cut at 200 bytes.
std::optional<std::string> refused_test_command(const plan::Plan& plan, const std::optional<std::string>& recorded);

// How long a brain may take to answer its probe, and to plan.
inline constexpr auto kProbeLimit = std::chrono::seconds(30);
inline constexpr auto kPlanLimit = std::chrono::seconds(300);

constexpr std::string_view kBlankTask = "give dot a task in one sentence";
constexpr std::string_view kNoProjects =
    "dot knows no projects yet; run it inside a repository or pass --project once";

// As run_task, with the steps given. `project_root` is the root the
// request runs in, or none for global mode.
Result<report::Report> run_task_with(const TaskRequest& request,
                                     const std::function<Result<std::optional<std::filesystem::path>>(
                                         const TaskRequest&)>& project_root,
                                     const GlobalSteps& steps);

Result<report::Report> run_globally(const TaskRequest& request, const GlobalSteps& steps);

}  // namespace corvandel::dot::pipeline
