// The store of a memory server that speaks MCP over streamable HTTP and
// offers the tools "save" and "search". Each operation is one short MCP
// session of its own: initialise, announce readiness, call the tool, end.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/memory/memory_bridge/store.h"

namespace corvandel::memory_bridge {

// `url` is used unchanged for every request; `credential_variable` names
// the environment variable whose value goes out as a bearer credential.
std::unique_ptr<MemoryStore> mcp_store(std::string url, std::optional<std::string> credential_variable);

}  // namespace corvandel::memory_bridge
