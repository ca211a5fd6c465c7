// LIST: an agent's native sessions of one workspace, read from the agent's
// own store, and the pieces of listing that several readers share.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/agents/model/agent_install.h"
#include "core/agents/model/agent_name.h"
#include "core/agents/model/session_ref.h"
#include "core/base/util/error.h"

namespace corvandel::adapters::inventory {

struct SessionInventory {
  // The workspace's sessions.
  std::vector<model::SessionRef> sessions;
  // Every session file the listing recognised, of any workspace: the
  // baseline against which a new terminal's own session is found later.
  std::set<std::filesystem::path> seen_paths;
};

// Fails when the store exists but cannot be read; a missing store is an
// empty inventory.
[[nodiscard]] Result<SessionInventory> workspace_session_inventory(model::AgentName agent,
                                                                   const model::AgentInstall& install,
                                                                   const std::filesystem::path& workspace);
[[nodiscard]] Result<std::vector<model::SessionRef>> workspace_sessions(model::AgentName agent,
                                                                       const model::AgentInstall& install,
                                                                       const std::filesystem::path& workspace);

// Whether folder texts recorded in a store name the workspace, as
// util::same_path decides; each distinct text is resolved once, since a
// store repeats the same few folders thousands of times.
class WorkspaceMatcher {
 public:
  explicit WorkspaceMatcher(const std::filesystem::path& workspace);
  bool matches(const std::string& folder_text);

 private:
  std::filesystem::path canonical_;
  std::unordered_map<std::string, bool> known_;
};

// What one session file says of itself: the session id and the folder
// text the agent recorded.
struct FileSession {
  std::string id;
  std::string folder;
};
// Reads one candidate file, open for reading at `fd`; none skips it
// (unreadable, no folder text, not a session of the agent).
using FileSessionReader = std::optional<FileSession> (*)(int fd, const std::filesystem::path& file);

// The JSON-lines walk: every regular ".jsonl" file up to `depth` levels
// below root (links never followed) enters seen_paths; those whose folder
// names the workspace are appended with the workspace as cwd and the
// file's modification time. An unreadable folder fails the walk with
// "could not inventory provider sessions".
[[nodiscard]] Result<void> walk_jsonl_sessions(const std::filesystem::path& root, unsigned depth,
                                               const std::filesystem::path& workspace, FileSessionReader read,
                                               SessionInventory& into);

// The file name without its extension, invalid UTF-8 replaced: the id of
// a session file that names none.
std::string file_stem_id(const std::filesystem::path& file);

}  // namespace corvandel::adapters::inventory
