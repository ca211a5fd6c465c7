// The session stores of every agent, read only: LIST
// (core/agents/adapters/inventory.h) and NEWEST. EXTRACT stays inside the
// module (adapters_internal.h).
#pragma once

#include <filesystem>
#include <optional>

#include "core/agents/adapters/inventory.h"
#include "core/agents/model/agent_install.h"
#include "core/agents/model/agent_name.h"
#include "core/agents/model/session_ref.h"

namespace corvandel::adapters {

// The workspace's most recently updated native session; none when there
// is none or the store cannot be read.
std::optional<model::SessionRef> latest_session(model::AgentName agent, const model::AgentInstall& install,
                                                const std::filesystem::path& workspace);

}  // namespace corvandel::adapters
