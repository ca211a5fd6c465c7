// The onboarding commands of the front end. Needs the full nlohmann header
// (through command_args.h), so only the command table's .cpp includes it.
//
//   onboarding::register_onboarding_commands<DesktopState>(table);
//   onboarding::register_onboarding_agent_auth(table, probes);
#pragma once

#include "src/onboarding/onboarding.h"
#include "src/shell/command_args.h"

namespace corvandel::onboarding {

// `onboarding_state` → {"show": bool} and `mark_onboarded` → null, both
// synchronous, without arguments, on the registered `Desktop` state, which
// holds `explicit_project` (bool), `onboarding` (OnboardingStore), `recent`
// (recent::SharedRecentStore) and `recorded_at_start` (optional path).
template <class Desktop>
void register_onboarding_commands(shell::CommandTable& table) {
  shell::add_sync(table, "onboarding_state", shell::params(shell::state<Desktop>()), [](Desktop& desktop) {
    return onboarding_state(static_cast<bool>(desktop.explicit_project), desktop.onboarding, desktop.recent,
                            desktop.recorded_at_start);
  });
  shell::add_sync(table, "mark_onboarded", shell::params(shell::state<Desktop>()),
                  [](Desktop& desktop) { return desktop.onboarding.mark_onboarded(); });
}

// `onboarding_agent_auth` → list of {"name", "auth"}, asynchronous, without
// arguments or state.
void register_onboarding_agent_auth(shell::CommandTable& table, AgentProbes probes);

}  // namespace corvandel::onboarding
