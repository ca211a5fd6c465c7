// Whether the user is signed in to an agent tool, from cheap local
// evidence: credential variables, the agent's own files, or at most one
// short status command. Never fails: every problem becomes a detail text.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/agents/model/agent_install.h"
#include "core/agents/model/agent_name.h"

namespace corvandel::adapters::auth {

struct AuthStatus {
  // true: signed in; false: not signed in; none: cannot be told locally.
  std::optional<bool> authenticated;
  // One line shown to the user as it is.
  std::string detail;

  bool operator==(const AuthStatus&) const = default;
};

// auth_status_within with a limit of 10 seconds.
AuthStatus auth_status(model::AgentName agent, const model::AgentInstall& install);

// The limit bounds the status command that Claude Code, Codex and Goose
// need. Blocking.
AuthStatus auth_status_within(model::AgentName agent, const model::AgentInstall& install,
                              std::chrono::nanoseconds limit);

}  // namespace corvandel::adapters::auth
