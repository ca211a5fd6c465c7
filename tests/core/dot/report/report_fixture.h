// Reports as the pipeline makes them, for the report and words tests.
#pragma once

#include <string>

#include "core/dot/report/report.h"
#include "core/dot/turns/turns.h"

namespace corvandel::dot::report::testing {

// A report as created before the run: planned, nothing ran.
inline Report planned() {
  Report report;
  report.id = "job-7";
  report.task = "add a --verbose flag";
  report.project = "/home/dev/widgets";
  report.brain = "claude (haiku, your subscription)";
  report.agent = model::AgentName::Codex;
  report.plan = plan::Plan{"/home/dev/widgets", model::AgentName::Codex, "\n  Add the flag.\n  Keep it small.\n\n",
                           "the flag prints each step", "make test", "implementation"};
  report.task_id = "task-1";
  return report;
}

// A closed turn with a provider cost, so no price is looked up.
inline turns::TurnRecord closed_turn(const std::string& role) {
  routing::Route route{model::AgentName::Codex, std::nullopt, routing::Tier::Medium, "gpt-x", "default"};
  turns::TurnUsage usage;
  usage.cost = 10;
  return turns::start(route, role).finished_with(usage, "done");
}

}  // namespace corvandel::dot::report::testing
