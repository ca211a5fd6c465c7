// Inspecting, creating, renaming and trashing the entries of a project
// folder. Paths never pass through a link or into ".git"; destructive
// operations proceed only with the revision the caller reviewed, and
// deleting always means the Trash.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"

namespace corvandel::workspace_files::operations {

namespace fs = std::filesystem;

struct EntryState {
  std::string path;  // as the caller gave it
  bool is_directory = false;
  // 16 lower-case hexadecimal digits; changes whenever the entry changes
  // on disk, and with every run of the program.
  std::string revision;
};

void to_json(nlohmann::ordered_json& out, const EntryState& state);

// The canonical root joined with the checked components; the last one
// may be missing when `last_may_be_missing`.
[[nodiscard]] Result<fs::path> location(const fs::path& root, std::string_view relative, bool last_may_be_missing);
[[nodiscard]] Result<EntryState> inspect(const fs::path& root, std::string_view relative);
// The resolved path when the entry's revision is still `expected`.
[[nodiscard]] Result<fs::path> unchanged(const fs::path& root, std::string_view relative,
                                         std::string_view expected);

[[nodiscard]] Result<EntryState> create_folder(const fs::path& root, std::string_view relative);
[[nodiscard]] Result<EntryState> rename(const fs::path& root, std::string_view relative,
                                        std::string_view destination, std::string_view expected);
[[nodiscard]] Result<void> move_to_trash(const fs::path& root, std::string_view relative,
                                         std::string_view expected);

}  // namespace corvandel::workspace_files::operations
