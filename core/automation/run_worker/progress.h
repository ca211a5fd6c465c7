// Internal to the run worker: what it does while the run's process goes
// on. Every call refreshes the stored output, checks the agent's spending
// now and then, and re-reads the stored run for a cancellation.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/agents/model/agent_name.h"
#include "core/agents/runner/runner.h"

namespace corvandel::workflows {
class WorkflowStore;
}

namespace corvandel::automations {
struct AutomationRun;
}

namespace corvandel::automations::runner {

class ProgressWatch {
 public:
  // `agent` is none for command runs, which are not priced.
  ProgressWatch(workflows::WorkflowStore& store, AutomationRun& run, std::optional<model::AgentName> agent,
                std::filesystem::path folder);

  // The runner's hook; the watch must outlive the run.
  ProgressHook hook();

 private:
  Result<Progress> observe(std::string_view out, std::string_view err, pid_t pid);
  // Whether the run was cancelled, once its output is stored.
  Result<bool> store_and_check_cancel();
  void check_spend(pid_t pid);

  workflows::WorkflowStore& store_;
  AutomationRun& run_;
  std::optional<model::AgentName> agent_;
  std::filesystem::path folder_;
  std::optional<std::chrono::steady_clock::time_point> last_spend_check_;
};

}  // namespace corvandel::automations::runner
