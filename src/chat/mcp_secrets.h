// The user's MCP secrets for the agents the window starts: the variables
// their own registry servers reference, from the secret store, and an ACP
// session's servers with those references resolved. Both read the registry
// and the store: call them on the chat run's own thread, never the window's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/secret_store/secret_store.h"
#include "core/base/util/process.h"
#include "core/terminal/terminal/pty_command.h"

namespace corvandel::chat {

// Installs the store both take their values from; until then agents get
// no secrets and ACP sessions no MCP servers.
void install_mcp_secrets(std::shared_ptr<secret_store::Store> store);

// Adds to an agent's command, a chat's or a terminal tab's, the secret
// variables of the servers given to one of `targets` (the agent's id,
// "claude", and "acp" for an ACP session); the command's own settings win.
// An agent no server names gets none.
void add_mcp_secrets(const std::vector<std::string>& targets, util::Command& command);
void add_mcp_secrets(const std::vector<std::string>& targets, terminal::PtyCommand& command);

// The registry's `acp` servers for a new session.
std::vector<nlohmann::json> session_mcp_servers();

}  // namespace corvandel::chat
