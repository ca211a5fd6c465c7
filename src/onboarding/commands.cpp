/*
 * Registers the sign-in report as an asynchronous command whose handler owns the probes and passes
 * them to agent_auth on each call.
 */
#include "src/onboarding/commands.h"
#include "src/onboarding/onboarding_internal.h"

#include <memory>
#include <utility>

namespace corvandel::onboarding {

void register_onboarding_agent_auth(shell::CommandTable& table, AgentProbes probes) {
  shell::add_async(table, "onboarding_agent_auth", shell::params(shell::app()),
                   [probes = std::move(probes)](shell::App& app) { return agent_auth(app.runtime(), probes); });
}

}  // namespace corvandel::onboarding
