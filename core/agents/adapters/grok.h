// Grok's sessions: one folder per session (named after its UUID) below
// "sessions" in Grok's home, holding "summary.json" and the conversation
// "chat_history.jsonl".
#pragma once

#include <filesystem>

#include "core/agents/adapters/inventory.h"
#include "core/agents/adapters/reader.h"
#include "core/agents/model/agent_install.h"
#include "core/agents/model/handoff_doc.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/error.h"

namespace corvandel::adapters::grok {

// The summary listing: the workspace's visible top-level sessions in walk
// order, and every summary seen.
[[nodiscard]] Result<inventory::SessionInventory> list(const model::AgentInstall& install,
                                                       const std::filesystem::path& workspace);

// The saved user and assistant text of a listed session. Refuses a session
// whose files lie outside the store or whose summary now names another
// session or folder.
[[nodiscard]] Result<model::HandoffDoc> extract(const model::AgentInstall& install, const model::SessionRef& session);

SessionReader reader();

}  // namespace corvandel::adapters::grok
