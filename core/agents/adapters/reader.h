// The row one agent's reader supplies to the session dispatch. Each reader
// file (claude.cpp, codex.cpp, ...) exposes `reader()` returning its row,
// and dispatch.cpp maps the agent to it.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/agents/adapters/inventory.h"
#include "core/agents/model/agent_install.h"
#include "core/agents/model/handoff_doc.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/error.h"

namespace corvandel::adapters {

struct SessionReader {
  // LIST for one workspace.
  Result<inventory::SessionInventory> (*list)(const model::AgentInstall& install,
                                              const std::filesystem::path& workspace) = nullptr;
  // True: the dispatch sorts the sessions by id and native path and drops
  // repeats. False: the reader's own order is kept as it is.
  bool shared_order = true;
  // NEWEST; when null the dispatch takes the newest of LIST.
  std::optional<model::SessionRef> (*newest)(const model::AgentInstall& install,
                                             const std::filesystem::path& workspace) = nullptr;
  // EXTRACT.
  Result<model::HandoffDoc> (*extract)(const model::AgentInstall& install, const model::SessionRef& session) = nullptr;
  // The messages of EXTRACT's document, read from the session's end; when
  // null the dispatch takes them from EXTRACT.
  Result<std::vector<model::HandoffMessage>> (*recent)(const model::AgentInstall& install,
                                                       const model::SessionRef& session) = nullptr;
};

// The entry with the greatest updated_at, the last of equal ones.
std::optional<model::SessionRef> newest_of(const std::vector<model::SessionRef>& sessions);

}  // namespace corvandel::adapters
