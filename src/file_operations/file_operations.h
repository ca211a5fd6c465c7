// The check of a folder that a window is to work in: an existing folder
// other than the file-system root, outside the program's own storage.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <tl/expected.hpp>

namespace corvandel::file_operations {

// The workflow store's judgement of a canonical folder
// (chat_worktrees::workspace_root_allowed): it refuses, with its own text,
// folders inside the store that are not open task worktrees.
using RootAllowed =
    std::function<tl::expected<void, std::string>(const std::filesystem::path& workflow_dir,
                                                  const std::filesystem::path& root)>;

// The candidate's canonical path (absolute, links resolved), or the
// refusal text.
tl::expected<std::filesystem::path, std::string> validated_workspace_root(const std::filesystem::path& workflow_dir,
                                                                          const std::string& candidate,
                                                                          const RootAllowed& allowed);

}  // namespace corvandel::file_operations
