// Pieces the source-control files share; nobody outside includes this.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"

namespace corvandel::source_control::detail {

// PATH first (the desktop runs with the login shell's PATH merged in),
// then Debian's own git.
std::optional<std::filesystem::path> find_git();

// The text of an untracked file's working side in a diff.
[[nodiscard]] Result<std::string> untracked_preview(const std::filesystem::path& root, std::string_view path);

}  // namespace corvandel::source_control::detail
