// The window's MCP commands: the registry beside what the agents already
// have, import from an agent's file, the reviewed fan-out of a registry
// server, the live check of a configured server, the Hermes snippet and the
// secret store's values.
//   mcp_state                                        → {registry, presets, candidates}
//   mcp_native_servers                               → [NativeServer]
//   mcp_check (sourceId, revision, name, confirmedCommand?) → [CheckOutcome]
//   mcp_import (sourceId, provider, name, confirmedCommand?) → Server (not stored)
//   mcp_plan (server)                                → Plan
//   mcp_apply (server, plan)                         → [Outcome]
//   mcp_hermes_snippet (server)                      → text
//   mcp_secret_set (name, value)                     → null
// Every window-scoped command works on the window's project folder, or the
// home directory when the window has none, and does its disk and process
// work on the blocking pool.
#pragma once

#include "src/shell/commands.h"

namespace corvandel::desktop_mcp {

void register_mcp_commands(shell::CommandTable& table);

}  // namespace corvandel::desktop_mcp
