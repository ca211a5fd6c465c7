/*
 * Takes one task in one project from settings and planning through routing to the worktree run and
 * the task log. run_in_project_with fixes the order and gets its replaceable operations from
 * ProjectSteps, which real_project_steps fills for normal use. The chosen brain is one shared
 * object: planning may replace it with a fallback, and the report's label and the later memory
 * work then use the replacement. A dry run stops once its brain turns are logged; a real run is
 * logged as running first and gets its result line afterwards.
 */
#include <chrono>
#include <memory>

#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/dot/brain/brain.h"
#include "core/dot/brain/cache.h"
#include "core/dot/context/context.h"
#include "core/dot/finish/finish.h"
#include "core/dot/memory/memory.h"
#include "core/dot/pipeline/pipeline_internal.h"
#include "core/dot/run/run.h"
#include "core/dot/run/worktree_run.h"
#include "core/dot/verify/verify.h"
#include "core/dot/work_route/work_route.h"

namespace corvandel::dot {

namespace {

constexpr std::size_t kUnverifiedLimit = 200;
constexpr std::size_t kFailedResultLimit = 160;

}  // namespace

namespace pipeline {

namespace {


Result<ProjectBrain> choose_project_brain(const TaskRequest& request) {
  // The closures below share this one object. Planning assigns the brain that answered into it,
  // not to a new pointer, so the label and the finishing calls see a fallback too.
  auto chosen = std::make_shared<brain::Brain>(TRY(brain::cache::choose_cached(request.brain, kProbeLimit)));
  ProjectBrain project_brain;
  project_brain.brain = chosen;
  project_brain.label = [chosen] { return chosen->label(); };
  // The pinned brain and the kind are copied because the closure may outlive the request it was
  // made from.
  project_brain.plan = [chosen, pinned = request.brain, kind = request.kind](
                           const plan::PlanContext& context, std::vector<turns::TurnRecord>& turns) -> Result<plan::Plan> {
    auto planned = brain::with_fallback<plan::Plan>(*chosen, pinned, kProbeLimit, [&](const brain::Brain& asked) {
      return plan::make(context, [&](const std::string& prompt) -> Result<std::string> {
        brain::AskedTurn asked_turn = asked.ask_turn(context.project, prompt, kPlanLimit, "plan", kind);
        // The turn is stored before the answer is passed on, so a turn whose answer is an error,
        // or cannot be made into a plan, still reaches the caller's list.
        turns.push_back(std::move(asked_turn.turn));
        return std::move(asked_turn.answer);
      });
    });
    if (!planned) return fail(std::move(planned).error());
    *chosen = std::move(planned->brain);
    return std::move(planned->value);
  };
  return project_brain;
}

Finishing finishing_with(const std::shared_ptr<const brain::Brain>& chosen) {
  Finishing finishing;
  finishing.write_receipt = [](const report::Report& report, const std::filesystem::path& root,
                               const std::string& base_head) { return finish::write_receipt(report, root, base_head); };
  finishing.remember = [chosen](const report::Report& report, const std::filesystem::path& root,
                                std::optional<routing::TaskKind> kind) {
    // The memory step sees the brain only as this function, which asks the chosen brain directly,
    // without the fallback used for planning.
    finish::Ask ask = [chosen](const std::filesystem::path& project, std::string_view prompt,
                               std::chrono::nanoseconds limit, std::string role,
                               std::optional<routing::TaskKind> turn_kind) {
      brain::AskedTurn asked = chosen->ask_turn(project, prompt, limit, std::move(role), turn_kind);
      return finish::Asked{std::move(asked.answer), std::move(asked.turn)};
    };
    return finish::remember(ask, root, report, kind);
  };
  return finishing;
}

Result<AgentRun> real_agent_run(const ProjectBrain& project_brain, const routing::RoutingSettings& settings,
                                const routing::Route& route, model::AgentName agent, const std::filesystem::path& root) {
  const routing::Routes routes = routing::Routes::create(settings, route);
  // An agent whose program cannot be found fails here, before a report is filled or a worktree run
  // starts.
  const std::filesystem::path program = TRY(run::agent_binary(agent));
  // The brain travels through ProjectBrain as an untyped pointer, so this cast must name the type
  // that choose_project_brain stored.
  auto chosen = std::static_pointer_cast<const brain::Brain>(project_brain.brain);
  AgentRun agent_run;
  agent_run.command = [routes, program](const report::Report& report) {
    return agent_command(report, routes, program);
  };
  agent_run.run_in_worktree = [routes, program, root, chosen](report::Report report, task_log::TaskLog& log,
                                                              task_log::TaskLine& running) {
    // This holds the log by reference and is meant for the duration of the call; the values
    // captured above are copies, as the closure outlives real_agent_run.
    RecordLine record = [&log](const task_log::TaskLine& line) { return log.record(line); };
    return dot::run_in_worktree(std::move(report), routes, program, root, record, running, finishing_with(chosen));
  };
  return agent_run;
}

}  // namespace

std::optional<std::string> refused_test_command(const plan::Plan& plan, const std::optional<std::string>& recorded) {
  if (!plan.test_command) return std::nullopt;
  auto vetted = verify::vet(*plan.test_command, recorded);
  if (vetted) return std::nullopt;
  // The text reads as the trimmed command, a colon and the reason, as in "make check: <reason>".
  std::string refusal = std::string(util::trim_unicode(*plan.test_command)) + ": " + vetted.error();
  return util::truncate(refusal, kUnverifiedLimit);
}

Result<report::Report> run_in_project_with(const TaskRequest& request, const std::filesystem::path& root,
                                           const ProjectSteps& steps) {
  const routing::RoutingSettings settings = TRY(steps.settings(root));
  const ProjectBrain brain = TRY(steps.choose_brain(request));
  task_log::TaskLog log = TRY(steps.open_log());
  TRY(log.fold(steps.now()));
  // Read after the fold, so the lines given to the brain come from the folded log.
  const std::vector<std::string> recent = TRY(recent_lines(log, root));

  plan::PlanContext context;
  context.task = request.task;
  context.memory = TRY(steps.memory_index(root, recent));
  std::tie(context.file_tree, context.git_log) = TRY(steps.tree_and_log(root));
  context.projects = {root};
  context.agents = steps.installed_agents();
  context.project = root;
  context.agent = request.agent;

  const std::string run_id = request.id ? *request.id : steps.new_id();
  std::vector<turns::TurnRecord> brain_turns;
  Result<plan::Plan> planned = brain.plan(context, brain_turns);
  if (!planned) {
    // A failed plan has still used brain turns, so they are logged under the run's id before the
    // error is returned.
    record_unplanned(log, run_id, request.task_id, brain_turns);
    return fail(std::move(planned).error());
  }
  plan::Plan plan = std::move(*planned);
  const std::optional<std::string> recorded = dot::recorded_test_command(root);
  // Filled in before the plan goes to routing and vetting, so both get the recorded command when
  // the brain named none.
  if (!plan.test_command) plan.test_command = recorded;
  // Routing receives the plan as changeable, so the plan's agent is read only after this step.
  const routing::Route route = TRY(steps.route(settings, request, plan));
  const AgentRun agent_run = TRY(steps.agent_run(brain, settings, route, plan.agent, root));

  report::Report report;
  report.id = run_id;
  report.task = request.task;
  report.project = root;
  // The label must be read after planning, which may have switched brains.
  report.brain = brain.label();
  report.agent = plan.agent;
  report.status = report::Status::DryRun;
  // Must come before the plan is moved into the report on the next line.
  report.unverified = refused_test_command(plan, recorded);
  report.plan = std::move(plan);
  report.task_id = request.task_id;
  report.route = route;
  report.command = TRY(agent_run.command(report));
  report.add_turns(std::move(brain_turns));
  // Logged before the dry-run exit, so the planning turns of a dry run are recorded as well.
  TRY(log.record_turns(report.turns));
  if (request.dry_run) return report;

  task_log::TaskLine line = steps.task_line(report, "running");
  TRY(log.record(line));
  // The running line is passed by reference so that the run can fill in its worktree; a failure
  // line written below keeps that value.
  Result<report::Report> ran = agent_run.run_in_worktree(std::move(report), log, line);
  if (ran) {
    Result<void> turns_written = log.record_turns(ran->turns);
    if (turns_written) {
      line = steps.task_line(*ran, ran->one_line());
      // The line was just rebuilt from the report, which dropped what the run had filled in, so
      // the worktree is set again.
      line.worktree = ran->worktree ? ran->worktree->string() : std::string();
    } else {
      // Turns that cannot be written make a finished run count as failed, and the result line
      // below then says so.
      ran = fail(std::move(turns_written).error());
    }
  }
  // Covers both a failed run and failed turn records; an error "disk full" is logged as "failed,
  // disk full".
  if (!ran) line.result = util::truncate("failed, " + ran.error().full_message(), kFailedResultLimit);
  line.ts = steps.now();
  // If this last write fails, its error is returned in place of the run's own outcome.
  TRY(log.record(line));
  return ran;
}

ProjectSteps real_project_steps() {
  ProjectSteps steps;
  steps.settings = routing_settings;
  steps.choose_brain = choose_project_brain;
  steps.open_log = task_log::TaskLog::open_default;
  steps.memory_index = [](const std::filesystem::path& root, const std::vector<std::string>& recent) {
    return memory::index(root, recent);
  };
  steps.tree_and_log = [](const std::filesystem::path& root) -> Result<std::pair<std::string, std::string>> {
    // The order, tree first and log second, must match the std::tie in run_in_project_with: both
    // are strings, so a swap would still compile.
    return std::pair(context::file_tree(root), context::git_log(root));
  };
  steps.installed_agents = installed_agents;
  steps.new_id = util::new_uuid_v4;
  steps.route = [](const routing::RoutingSettings& settings, const TaskRequest& request, plan::Plan& plan) {
    return work_route::pick(settings, request, plan);
  };
  steps.agent_run = real_agent_run;
  steps.task_line = [](const report::Report& report, const std::string& result) {
    return finish::task_line(report, result);
  };
  steps.now = task_log::now;
  return steps;
}

}  // namespace pipeline

Result<report::Report> run_in_project(const TaskRequest& request, const std::filesystem::path& root) {
  return pipeline::run_in_project_with(request, root, pipeline::real_project_steps());
}

}  // namespace corvandel::dot
