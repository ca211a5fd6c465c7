// The memory store of local files: notes appended to `bridge-notes.md` in
// the Corvandel home (user scope) or in a project's `.corvandel` folder,
// the latest note mirrored into dot's `memory.md`, and recall from dot's
// memory, the project's instruction files and the note log.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/memory/memory_bridge/store.h"

namespace corvandel::memory_bridge {

inline constexpr std::string_view kNoteLogName = "bridge-notes.md";
inline constexpr std::string_view kNoteLogLockName = "bridge-notes.md.lock";
// The note log never grows past this; a save keeps its newest bytes.
inline constexpr std::size_t kNoteLogCap = 65536;
// What one source (instruction file, note log) adds to a recall.
inline constexpr std::size_t kRecallSourceCap = 16384;

// The file's first bytes up to `cap` as UTF-8 text. A cut inside a
// character ends the text before that character; any other invalid UTF-8
// is an error.
[[nodiscard]] Result<std::string> read_capped(int fd, std::size_t cap);
// The file's last bytes up to `cap` as UTF-8 text, starting at the first
// character boundary; invalid UTF-8 is an error.
[[nodiscard]] Result<std::string> read_tail(int fd, std::size_t cap);

// The log with `entry` appended, its front dropped to keep at most
// kNoteLogCap bytes, cut at a character boundary.
std::string append_capped(std::string log, std::string_view entry);
// "## " + title on one line, a blank line, the text and a blank line.
std::string note_entry(std::string_view title, std::string_view text);

class FileStore : public MemoryStore {
 public:
  // No project folder: the user scope, the Corvandel home.
  explicit FileStore(std::optional<std::filesystem::path> project_dir) : project_dir_(std::move(project_dir)) {}

  [[nodiscard]] Result<std::string> search(std::string_view query) override;
  [[nodiscard]] Result<void> save(std::string_view title, std::string_view text) override;

 private:
  std::optional<std::filesystem::path> project_dir_;
};

}  // namespace corvandel::memory_bridge
