// Provider health: where each agent tool is installed from. The health
// check itself is in health_check.h.
#pragma once

#include <optional>
#include <string_view>

#include "core/agents/model/agent_name.h"

namespace corvandel::provider_driver::health {

// The npm command that installs claude, codex, opencode or copilot.
std::optional<std::string_view> install_command(model::AgentName agent);
// The public install or project page of agy, pi, goose, muse, kilo, kimi or
// grok.
std::optional<std::string_view> install_page(model::AgentName agent);

}  // namespace corvandel::provider_driver::health
