// Finding an agent's command-line tool on this machine: its executable, the
// version it reports, its own configuration folder and how it was found.
// Nothing is cached: every call searches and probes again.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/model/agent_install.h"
#include "core/agents/model/agent_name.h"

namespace corvandel::adapters::install {

// detect_capped with no cap.
std::optional<model::AgentInstall> detect(model::AgentName agent);

// None when the agent is not installed. The cap can only shorten the
// agent's own probe limit (10 s, Copilot 90 s); Hermes ignores it.
std::optional<model::AgentInstall> detect_capped(model::AgentName agent,
                                                 std::optional<std::chrono::nanoseconds> cap);

struct Detected {
  model::AgentName agent = model::AgentName::Claude;
  std::optional<model::AgentInstall> install;  // none: not installed
};

// Every agent, in AgentName order, each as detect_capped finds it. The
// twelve detections run side by side, so a full pass waits for the slowest
// agent rather than for the sum of all probes.
std::vector<Detected> detect_all(std::optional<std::chrono::nanoseconds> cap = std::nullopt);

// A one-line warning when the version is unknown, or when its major differs
// from the one whose command-line options were last verified.
std::optional<std::string> version_compat_warning(model::AgentName agent, std::string_view version);

}  // namespace corvandel::adapters::install
