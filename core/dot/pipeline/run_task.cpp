/*
 * Runs a dot task either straight in its project or, when no project is settled, through a global
 * route where the brain first picks one. run_task feeds the real steps into run_task_with, which
 * hands over to run_globally only when the project lookup yields nothing. All outside effects go
 * through GlobalSteps, so the order of steps stands apart from what each one does. The global
 * route settles settings, brain and plan before it takes a run slot, and keeps the slot while the
 * project run goes on.
 */
#include <chrono>

#include "core/agents/adapters/install.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/dot/brain/brain.h"
#include "core/dot/brain/cache.h"
#include "core/dot/global/global.h"
#include "core/dot/memory/memory.h"
#include "core/dot/pipeline/pipeline_internal.h"
#include "core/dot/task_log/task_log.h"

namespace corvandel::dot {

namespace pipeline {

namespace {

constexpr auto kSlotWait = std::chrono::seconds(3600);

bool blank(std::string_view text) { return util::trim_unicode(text).empty(); }

// An absent choice stays absent rather than turning into an empty text, so the worker can tell
// that nothing was picked.
std::optional<std::string> id_text(const std::optional<model::AgentName>& agent) {
  if (!agent) return std::nullopt;
  return model::to_string(*agent);
}

}  // namespace

Result<report::Report> run_task_with(
    const TaskRequest& request,
    const std::function<Result<std::optional<std::filesystem::path>>(const TaskRequest&)>& project_root,
    const GlobalSteps& steps) {
  if (blank(request.task)) return fail(std::string(kBlankTask));
  // Two different outcomes: an error ends the task here, while success with no path means the
  // brain has to choose the project.
  const std::optional<std::filesystem::path> root = TRY(project_root(request));
  if (root) return steps.in_project(request, *root);
  return run_globally(request, steps);
}

Result<report::Report> run_globally(const TaskRequest& request, const GlobalSteps& steps) {
  // A broken configuration stops the task before anything else happens.
  TRY(steps.check_settings(request.cwd));
  const Planner planner = TRY(steps.choose_brain(request));
  const std::vector<std::filesystem::path> projects = TRY(steps.known_projects());
  // This check also guards the plan: plan::validate skips its project test for an empty list, so
  // the brain could then name any path.
  if (projects.empty()) return fail(std::string(kNoProjects));
  // No project, file tree or git log is filled in, since no project is known yet; the prompt shows
  // the last two as "(none)".
  plan::PlanContext context;
  context.task = request.task;
  context.memory = TRY(steps.memory_index());
  context.projects = projects;
  context.agents = steps.installed_agents();
  context.agent = request.agent;
  const plan::Plan plan = TRY(planner(context));
  // Taken only after planning succeeded, so a failed plan never waits for a slot. The local keeps
  // it until either return below has its report.
  const Held slot = TRY(steps.take_slot());
  TaskRequest in_project = request;
  in_project.project = std::filesystem::path(plan.project);
  // The worker call has no argument for a dry run, so one must branch off here and stay in this
  // process.
  if (request.dry_run) return steps.in_project(in_project, *in_project.project);
  // Only the project is taken from the plan. The agent passed on is the user's own choice, absent
  // if none was made, because the worker makes its own plan.
  return steps.in_project_worker(*in_project.project, request.task, id_text(request.brain), id_text(request.agent),
                                 request.id);
}

GlobalSteps real_global_steps() {
  GlobalSteps steps;
  steps.check_settings = [](const std::filesystem::path& cwd) -> Result<void> {
    TRY(routing_settings(cwd));
    return {};
  };
  steps.choose_brain = [](const TaskRequest& request) -> Result<Planner> {
    brain::Brain chosen = TRY(brain::cache::choose_cached(request.brain, kProbeLimit));
    // The brain and the pinned choice are captured by value because the planner is called after
    // this step has returned and its request reference is gone.
    return Planner([chosen, pinned = request.brain](const plan::PlanContext& context) -> Result<plan::Plan> {
      // The routing turns are not recorded: the project worker plans again.
      auto planned = brain::with_fallback<plan::Plan>(chosen, pinned, kProbeLimit, [&](const brain::Brain& asked) {
        return plan::make(context, [&](const std::string& prompt) -> Result<std::string> {
          return asked.call(std::nullopt, prompt, kPlanLimit).answer;
        });
      });
      if (!planned) return fail(std::move(planned).error());
      return std::move(planned->value);
    });
  };
  steps.known_projects = []() -> Result<std::vector<std::filesystem::path>> {
    task_log::TaskLog log = TRY(task_log::TaskLog::open_default());
    return global::known_projects(log);
  };
  steps.memory_index = []() -> Result<std::string> {
    task_log::TaskLog log = TRY(task_log::TaskLog::open_default());
    const std::vector<std::string> recent = TRY(recent_lines(log, std::nullopt));
    return memory::index(std::nullopt, recent);
  };
  steps.installed_agents = installed_agents;
  steps.take_slot = []() -> Result<Held> {
    global::Slot slot = TRY(global::Slot::acquire(util::corvandel_home(), global::kRunSlots, kSlotWait));
    return Held(std::make_shared<global::Slot>(std::move(slot)));
  };
  steps.in_project = run_in_project;
  steps.in_project_worker = global::run_project_subprocess;
  return steps;
}

}  // namespace pipeline

std::vector<model::AgentName> installed_agents() {
  std::vector<model::AgentName> found;
  // This order is also the order in which the planning prompt lists the agents. If none is found,
  // the empty list makes plan::validate skip its agent check.
  for (model::AgentName agent : {model::AgentName::Claude, model::AgentName::Codex, model::AgentName::OpenCode,
                                 model::AgentName::Copilot}) {
    if (adapters::install::detect_capped(agent, std::nullopt)) found.push_back(agent);
  }
  return found;
}

Result<report::Report> run_task(const TaskRequest& request) {
  return pipeline::run_task_with(request, global::project_root_for, pipeline::real_global_steps());
}

}  // namespace corvandel::dot
