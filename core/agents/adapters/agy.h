// Antigravity's local store under its configuration folder: a prompt
// history, a cache of each workspace's last conversation, a summaries
// database, and one SQLite database of protobuf-encoded steps per
// conversation in "conversations".
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/adapters/reader.h"
#include "core/agents/model/agent_install.h"
#include "core/agents/model/handoff_doc.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/error.h"

namespace corvandel::adapters::agy {

// Appends the workspace's conversations whose database is present, and
// every "*.db" file of "conversations" to `seen_paths`. Fails when a store
// file exists but cannot be read.
[[nodiscard]] Result<void> inventory(const model::AgentInstall& install, const std::filesystem::path& workspace,
                                     std::vector<model::SessionRef>& sessions,
                                     std::set<std::filesystem::path>& seen_paths);

// The workspace's newest conversation: from the last-conversation cache,
// else the prompt history, else the summaries database.
std::optional<model::SessionRef> latest_agy(const model::AgentInstall& install,
                                            const std::filesystem::path& workspace);

// The conversation decoded from its steps, or the prompt history and the
// indexed preview when that fails. Never fails.
model::HandoffDoc extract_agy(const model::AgentInstall& install, const model::SessionRef& session);

// A stored workspace: a local "file:" URL as its path, anything else as is.
std::filesystem::path workspace_path(std::string_view stored);

// The workspace's prompts as typed (of one conversation when given), oldest
// first, trimmed and cut to 2000 bytes.
std::vector<model::HandoffMessage> agy_history(const model::AgentInstall& install,
                                               const std::filesystem::path& workspace,
                                               const std::optional<std::string>& conversation_id);

struct AgySummary {
  std::string conversation_id;
  std::string title;
  std::string preview;
  // The epoch when the stored time cannot be read.
  std::chrono::system_clock::time_point modified;
};

// The most recently modified summary of the workspace (of one
// conversation when given).
std::optional<AgySummary> agy_summary_for(const std::filesystem::path& config_dir,
                                          const std::filesystem::path& workspace,
                                          const std::optional<std::string>& conversation_id);

// A conversation's database: "conversations/<id>.db".
std::filesystem::path conversation_db(const model::AgentInstall& install, std::string_view id);

SessionReader reader();

}  // namespace corvandel::adapters::agy
