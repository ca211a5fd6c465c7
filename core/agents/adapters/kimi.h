// Kimi's session store: group folders under "sessions" (named by the MD5
// of a work folder) holding one folder per session, with an event log or
// a message log and a metadata file, plus older single-file sessions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/adapters/inventory.h"
#include "core/agents/adapters/reader.h"
#include "core/agents/model/agent_install.h"
#include "core/agents/model/handoff_doc.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/error.h"

namespace corvandel::adapters::kimi {

// The workspace's sessions under the store root, sorted by id and native
// path without repeats, and every session log of the store seen.
[[nodiscard]] Result<inventory::SessionInventory> inventory(const std::filesystem::path& root,
                                                            const std::filesystem::path& workspace);

// The last 15 messages of the session's log. Fails only when the log
// cannot be read as UTF-8 text.
[[nodiscard]] Result<model::HandoffDoc> extract(const model::AgentInstall& install, const model::SessionRef& session);

// A string as it is; for an array the "text" strings of its "text"
// elements, concatenated; anything else "".
std::string content_text(const nlohmann::json& content);

// One message per user or assistant line of a message log.
std::vector<model::HandoffMessage> legacy_messages(std::string_view text);
// The conversation of an event log: user turns, the assistant text of
// each step, undone turns removed.
std::vector<model::HandoffMessage> modern_messages(std::string_view text);

SessionReader reader();

}  // namespace corvandel::adapters::kimi
