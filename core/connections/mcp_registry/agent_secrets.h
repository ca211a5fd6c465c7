// The registry's secrets for the agents the program starts: the servers
// keep only references ("${NAME}", OpenCode's "{env:NAME}"), and the values
// come from the secret store when an agent starts, into its environment or
// over its pipe, never into a file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/secret_store/secret_store.h"
#include "core/connections/mcp_registry/mcp_registry.h"

namespace corvandel::mcp_registry {

// NAME → value for each variable that the servers given to one of
// `targets` (an agent's id, "acp" for an ACP session) reference in their
// env values and header values and that the store holds, sorted by name.
// The servers of other agents give nothing: an agent, and every command it
// runs, sees only its own keys. A name the store cannot read is left out.
std::vector<std::pair<std::string, std::string>> secret_environment(const Registry& registry,
                                                                    secret_store::Store& store,
                                                                    const std::vector<std::string>& targets);

// The registry's `acp` servers rendered for an ACP session, their
// references resolved as the agents' own expansion would: the store's
// value, else this process's (which the agent inherits); a reference
// neither holds stays as written. A registry that cannot be read gives
// none (the session starts without servers).
std::vector<nlohmann::json> acp_servers(secret_store::Store& store);

}  // namespace corvandel::mcp_registry
