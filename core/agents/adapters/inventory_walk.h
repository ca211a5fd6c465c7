// Internal to the adapters module: the pieces of listing that several
// session readers share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/agents/adapters/inventory.h"
#include "core/base/util/error.h"

namespace corvandel::adapters::inventory {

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
