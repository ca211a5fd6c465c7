// The session stores of every agent, read only: LIST
// (core/agents/adapters/inventory.h), NEWEST and EXTRACT.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/agents/adapters/inventory.h"
#include "core/agents/model/agent_install.h"
#include "core/agents/model/agent_name.h"
#include "core/agents/model/handoff_doc.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/error.h"

namespace corvandel::adapters {

// The workspace's most recently updated native session; none when there
// is none or the store cannot be read.
std::optional<model::SessionRef> latest_session(model::AgentName agent, const model::AgentInstall& install,
                                                const std::filesystem::path& workspace);

// The session's conversation as a handoff document, or the reader's error.
[[nodiscard]] Result<model::HandoffDoc> extract_context(model::AgentName agent, const model::AgentInstall& install,
                                                        const model::SessionRef& session);

// The messages extract_context's document holds, the conversation's last
// ones, or its error: read from the session's end where its store allows,
// so that showing a long session costs what is shown.
[[nodiscard]] Result<std::vector<model::HandoffMessage>> recent_messages(model::AgentName agent,
                                                                         const model::AgentInstall& install,
                                                                         const model::SessionRef& session);

}  // namespace corvandel::adapters
