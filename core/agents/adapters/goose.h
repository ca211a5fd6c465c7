// Goose's sessions, asked of the Goose executable itself ("session list",
// "session export"), with its JSON-lines session files as the fallback of
// the newest-session search.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/agents/adapters/reader.h"
#include "core/agents/model/agent_install.h"
#include "core/agents/model/handoff_doc.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/error.h"

namespace corvandel::adapters::goose {

// Appends the workspace's sessions from Goose's own listing. Fails when
// Goose cannot list them or the listing is unusable, truncated or names
// a session of the workspace without an id.
[[nodiscard]] Result<void> inventory(const model::AgentInstall& install, const std::filesystem::path& workspace,
                                     std::vector<model::SessionRef>& sessions);

// The first of Goose's 20 newest sessions that belongs to the workspace,
// else the newest session file of the workspace.
std::optional<model::SessionRef> latest_goose(const model::AgentInstall& install,
                                              const std::filesystem::path& workspace);

// The exported conversation; a failed export gives a metadata-only
// document. Never fails.
model::HandoffDoc extract_goose(const model::AgentInstall& install, const model::SessionRef& session);

SessionReader reader();

}  // namespace corvandel::adapters::goose
