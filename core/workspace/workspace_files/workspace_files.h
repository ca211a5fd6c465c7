// The editor's access to a project's files: paths confined to the project
// folder, files opened as text documents, saves that only replace what the
// editor loaded, and one folder listed for the file browser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::workspace_files {

namespace fs = std::filesystem;

// Largest document the editor may save, and largest preview it shows.
inline constexpr std::size_t kDocumentLimit = 1024 * 1024;
// Entries of one folder examined by a listing.
inline constexpr std::size_t kListingLimit = 2000;

struct FileDocument {
  std::string path;  // as requested
  std::string content;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> read_only;  // why the editor may not save it
};

struct FileEntry {
  std::string name;
  std::string path;
  bool is_directory = false;
  bool is_symlink = false;
  bool accessible = false;
};

struct DirectoryListing {
  std::string path;  // as requested
  std::vector<FileEntry> entries;
  bool truncated = false;
};

void to_json(nlohmann::ordered_json& out, const FileDocument& document);
void to_json(nlohmann::ordered_json& out, const FileEntry& entry);
void to_json(nlohmann::ordered_json& out, const DirectoryListing& listing);

// The canonical path of an existing file or folder inside the project,
// links followed; an empty path names the project itself.
[[nodiscard]] Result<fs::path> resolve_path(const fs::path& root, std::string_view relative);

// The file as text: the first 1 MiB of a longer file as a read-only
// preview. Binary and non-UTF-8 files are refused.
[[nodiscard]] Result<FileDocument> read_document(const fs::path& root, std::string_view relative);

// Writes `text` when the file still holds `expected` (none: the file must
// not exist yet), atomically, and returns the saved file read back.
[[nodiscard]] Result<FileDocument> save_document(const fs::path& root, std::string_view relative,
                                                 std::string_view text, const std::optional<std::string>& expected);

// Where the program may write that file: never through a link, never into
// ".git".
[[nodiscard]] Result<fs::path> writable_path(const fs::path& root, std::string_view relative);

[[nodiscard]] Result<DirectoryListing> list_directory(const fs::path& root, std::string_view relative,
                                                      bool include_hidden);

// The process-wide file-writer lock: every save and every file operation
// that changes the disk holds it, so writes through the program never
// interleave.
std::mutex& save_lock();

// Moves an entry to the user's Trash, recoverable there; never deletes.
// The desktop registers the platform's Trash at start-up; until then
// every move to the Trash fails.
using Trash = std::function<Result<void>(const fs::path& absolute)>;
void set_trash(Trash trash);

}  // namespace corvandel::workspace_files
