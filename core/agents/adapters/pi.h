// Pi's sessions: JSON-lines files whose first line is a header naming the
// folder, followed by the entries of a conversation tree.
#pragma once

#include <filesystem>
#include <optional>

#include "core/agents/adapters/reader.h"
#include "core/agents/model/agent_install.h"
#include "core/agents/model/handoff_doc.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/error.h"

namespace corvandel::adapters::pi {

// PI_CODING_AGENT_SESSION_DIR when set, else "sessions" in config_dir.
std::filesystem::path sessions_dir(const model::AgentInstall& install);

// The newest session file whose header places it in the workspace.
std::optional<model::SessionRef> latest_pi(const model::AgentInstall& install,
                                           const std::filesystem::path& workspace);

// The active branch (the ancestors of the last entry) as user and
// assistant text. Fails only when the file cannot be read.
[[nodiscard]] Result<model::HandoffDoc> extract_pi(const model::SessionRef& session);

SessionReader reader();

}  // namespace corvandel::adapters::pi
