// Hermes runs on another machine, reached with the local ssh client over the
// lane of hermes.toml: the remote script others wrap in their own ssh
// command. The rest of Hermes as an agent is in hermes_agent.h.
#pragma once

#include <string>
#include <vector>

#include "core/agents/hermes_config/hermes_config.h"

namespace corvandel::adapters::hermes {

// The one-line script the remote shell runs: an optional `cd <folder> &&`,
// then `exec <remote command>` (a command line of its own, not quoted) and
// each argument as one quoted word.
std::string remote_script(const hermes_config::SshLane& lane, const std::vector<std::string>& args);

}  // namespace corvandel::adapters::hermes
