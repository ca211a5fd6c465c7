// Claude Code's transcripts: JSON-lines files under "projects" in its
// configuration folder, one folder per project.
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
#include "core/base/util/error.h"

namespace corvandel::adapters::claude {

struct ClaudeMeta {
  std::string cwd;
  std::optional<std::string> session_id;
};

// The first record carrying a string "cwd" decides: that folder, and its
// "sessionId" when it is a string. Lines that do not parse are passed
// over (the last line of a cut prefix is one).
std::optional<ClaudeMeta> claude_meta(std::string_view transcript);

// The project folder name Claude Code uses for a workspace: every
// character but ASCII letters and digits becomes one "-".
std::string encode_workspace(const std::filesystem::path& workspace);

// The newest transcript whose recorded folder is the workspace, looking in
// the encoded project folder and in every project folder.
std::optional<model::SessionRef> latest_claude(const model::AgentInstall& install,
                                               const std::filesystem::path& workspace);

// The transcript's conversation, bounded, with the files its tool calls
// touched. Fails only when the transcript cannot be read.
[[nodiscard]] Result<model::HandoffDoc> extract_claude(const model::SessionRef& session);

// The messages of extract_claude's document, read from the transcript's
// end: as long a transcript costs what its last messages take.
[[nodiscard]] Result<std::vector<model::HandoffMessage>> recent_claude(const model::SessionRef& session);

SessionReader reader();

}  // namespace corvandel::adapters::claude
