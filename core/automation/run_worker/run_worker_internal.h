// Internal to the run worker (and its tests): the texts and steps of a run
// that are checked on their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/model/agent_name.h"
#include "core/agents/runner/runner.h"
#include "core/automation/run_worker/run_worker.h"

namespace corvandel::automations::runner {

// A change summary longer than this is cut to kChangesKept characters.
inline constexpr size_t kChangesLimit = 131072;
inline constexpr size_t kChangesKept = 65536;
inline constexpr std::string_view kChangesUnavailable =
    "Change summary unavailable. Open the retained worktree to inspect its state.";

struct ChangeSummary {
  std::string text;
  bool truncated = false;
};
// The summary as stored: cut when it is longer than kChangesLimit bytes.
ChangeSummary cap_changes(std::string text);

// The sentence that tells the agent where it works: over the Hermes lane,
// in the project folder itself (no worktree) or in an isolated checkout.
std::string preamble(model::AgentName agent, bool in_place);
// The task text followed by the preamble and the reporting instruction.
std::string agent_prompt(const std::string& task_text, model::AgentName agent, bool in_place);

// The run's status, output, exit code and error from what the runner
// captured; a notice is appended to the standard error on a line of its own.
void take_outcome(AutomationRun& run, const Captured& captured, const std::optional<std::string>& notice);

// The lines of a run's summary post, capped for the relay.
std::string summary_message(const AutomationRun& run);

// post_run_summary with its standard-error lines handed to `write_line`
// (each without its line feed).
void post_run_summary(const AutomationRun& run, const std::atomic<bool>& cancel,
                      const std::function<void(std::string_view)>& write_line);

// Removes the run's worktree as `git worktree remove` without force: git
// keeps a worktree that holds changes, so a run's uncommitted work is never
// lost. The result is ignored.
void remove_worktree(const std::filesystem::path& project, const std::filesystem::path& worktree,
                     const std::atomic<bool>& cancel);

}  // namespace corvandel::automations::runner
