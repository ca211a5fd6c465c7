// Copilot's sessions: one folder per session under "session-state" in its
// configuration folder, holding "workspace.yaml" (which names the working
// folder) and the event log "events.jsonl".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/adapters/reader.h"
#include "core/agents/model/agent_install.h"
#include "core/agents/model/handoff_doc.h"
#include "core/agents/model/session_ref.h"

namespace corvandel::adapters::copilot {

// The value of the first line whose key (before its first colon) is one of
// the folder keys, quotes stripped; read line by line, not as YAML.
std::optional<std::string> cwd_from_workspace_yaml(std::string_view text);

// The most recently modified session folder whose workspace.yaml names the
// workspace.
std::optional<model::SessionRef> latest_copilot(const model::AgentInstall& install,
                                                const std::filesystem::path& workspace);

// The user and assistant messages of the event log, whatever its version;
// an unreadable log gives a document without messages.
model::HandoffDoc extract_copilot(const model::SessionRef& session);

// The messages of extract_copilot's document, read from the log's end.
// Never fails.
std::vector<model::HandoffMessage> recent_copilot(const model::SessionRef& session);

SessionReader reader();

}  // namespace corvandel::adapters::copilot
