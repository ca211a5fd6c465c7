// Internal to the automation commands (and their tests).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/agents/runner/provider_capability.h"
#include "core/automation/automations/records.h"
#include "core/base/util/error.h"
#include "src/shell/commands.h"

namespace corvandel::desktop_automations {

// Passes for an interval trigger; a GitHub watch's remote must still point
// to the watch's repository (ASCII letters compared without case).
[[nodiscard]] Result<void> validate_watch(const std::filesystem::path& project,
                                          const automations::AutomationConfig& config);

// None for a command; for an agent, the check of the saved task's agent.
[[nodiscard]] Result<std::optional<automations::provider_capability::ProviderCapability>> provider_capability(
    workflows::WorkflowStore& store, const std::filesystem::path& project, const automations::AutomationConfig& config);

// The review description, or the first problem found: the definition's
// rules, its GitHub remote, its saved task and its agent's check.
[[nodiscard]] Result<std::string> describe(workflows::WorkflowStore& store, const std::filesystem::path& project,
                                           const automations::AutomationConfig& config);

// The commands that ask the background scheduler: the snapshot, the manual
// run, and starting and stopping it.
void register_scheduler_commands(shell::CommandTable& table);

}  // namespace corvandel::desktop_automations
