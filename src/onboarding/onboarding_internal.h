// Internal to the onboarding module: the sign-in state of every agent, which
// its command reports.
#pragma once

#include "src/onboarding/onboarding.h"

namespace corvandel::onboarding {

// The installed agents in agent order with their sign-in state. The scan
// runs on the blocking pool, then every installed agent's check at the same
// time; a check that fails counts as unknown. Only a failed scan fails.
[[nodiscard]] Result<std::vector<AgentAuth>> agent_auth(shell::Runtime& runtime, const AgentProbes& probes);

}  // namespace corvandel::onboarding
