// Where the shared workflow store lives, the one-time import of the store
// that older desktop versions kept in their data folder, and where the
// worktrees of imported runs and conversations stayed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"

namespace corvandel::workflow_storage {

// The folder "tasks" of the Corvandel home; neither created nor checked.
std::filesystem::path shared_directory();

// The older desktop store's folder: "tasks" in the application's data
// folder ($XDG_DATA_HOME, else ~/.local/share, then
// "dev.corvandel.terminal").
std::filesystem::path legacy_default_directory();

// The canonical store folder after importing the older store once: the
// given folder, or, when none is given and CORVANDEL_HOME is unset, the
// default older folder.
[[nodiscard]] Result<std::filesystem::path> resolve(const std::optional<std::filesystem::path>& legacy_directory);

// Opens the store in `store_directory` and imports each candidate older
// store in order, all or nothing per candidate.
[[nodiscard]] Result<std::filesystem::path> resolve_at(const std::filesystem::path& store_directory,
                                                       const std::vector<std::filesystem::path>& candidates);

// The folder under which the worktree of an "automation" run or a
// "conversation" lives: the store folder, or the older folder it was
// imported from.
[[nodiscard]] Result<std::filesystem::path> artifact_root(const std::filesystem::path& store_directory,
                                                          std::string_view kind, std::string_view id);

// The SHA-256 (lower-case hexadecimal) of every supported table's rows of
// an older store; a table outside the supported list fails.
[[nodiscard]] Result<std::string> fingerprint(util::Database& older);

}  // namespace corvandel::workflow_storage
