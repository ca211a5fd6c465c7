// The user's MCP secrets for the agents chat starts: the variables their
// registry servers reference, from the secret store, and an ACP session's
// servers with those references resolved. Both read the registry and the
// store: call them on the chat run's own thread, never the window's.
#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/secret_store/secret_store.h"
#include "core/base/util/process.h"

namespace corvandel::chat {

// Installs the store both take their values from; until then agents get
// no secrets and ACP sessions no MCP servers.
void install_mcp_secrets(std::shared_ptr<secret_store::Store> store);

// Adds the secret variables to an agent's command; the command's own
// settings win.
void add_mcp_secrets(util::Command& command);

// The registry's `acp` servers for a new session.
std::vector<nlohmann::json> session_mcp_servers();

}  // namespace corvandel::chat
