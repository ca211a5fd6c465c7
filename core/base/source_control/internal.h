// Pieces the source-control files share; nobody outside includes this.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::source_control::detail {

// PATH first (the desktop runs with the login shell's PATH merged in),
// then Debian's own git.
std::optional<std::filesystem::path> find_git();

// Runs the jobs at once, each but the last on a thread of its own (or
// here, when no thread can be started), and returns when all have ended.
void run_together(std::vector<std::function<void()>> jobs);

// The text of an untracked file's working side in a diff.
[[nodiscard]] Result<std::string> untracked_preview(const std::filesystem::path& root, std::string_view path);

}  // namespace corvandel::source_control::detail
