// Muse's session logs: "session.jsonl" files in one folder per session
// (named after its UUID) below "sessions" in Muse's data folder.
#pragma once

#include <filesystem>

#include "core/agents/adapters/inventory.h"
#include "core/agents/adapters/reader.h"
#include "core/agents/model/agent_install.h"
#include "core/agents/model/handoff_doc.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/error.h"

namespace corvandel::adapters::muse {

// The workspace's sessions in walk order, and every log seen. Fails when a
// folder of the store or a listed log's time cannot be read.
[[nodiscard]] Result<inventory::SessionInventory> inventory(const model::AgentInstall& install,
                                                            const std::filesystem::path& workspace);

// The user prompts and committed assistant texts of the session's own
// stream, the last 15. Fails when the log cannot be opened or read.
[[nodiscard]] Result<model::HandoffDoc> extract(const model::AgentInstall& install, const model::SessionRef& session);

SessionReader reader();

}  // namespace corvandel::adapters::muse
