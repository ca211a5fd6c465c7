// LIST: an agent's native sessions of one workspace, read from the agent's
// own store.
#pragma once

#include <filesystem>
#include <set>
#include <vector>

#include "core/agents/model/agent_install.h"
#include "core/agents/model/agent_name.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/error.h"

namespace corvandel::adapters::inventory {

struct SessionInventory {
  // The workspace's sessions.
  std::vector<model::SessionRef> sessions;
  // Every session file the listing recognised, of any workspace: the
  // baseline against which a new terminal's own session is found later.
  std::set<std::filesystem::path> seen_paths;
};

// Fails when the store exists but cannot be read; a missing store is an
// empty inventory.
[[nodiscard]] Result<SessionInventory> workspace_session_inventory(model::AgentName agent,
                                                                   const model::AgentInstall& install,
                                                                   const std::filesystem::path& workspace);
[[nodiscard]] Result<std::vector<model::SessionRef>> workspace_sessions(model::AgentName agent,
                                                                       const model::AgentInstall& install,
                                                                       const std::filesystem::path& workspace);

}  // namespace corvandel::adapters::inventory
