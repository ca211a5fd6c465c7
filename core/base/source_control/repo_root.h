// The repository that holds a folder: dot routes its tasks by it, and
// headless chats check with it that a new chat's project is under git.
#pragma once

#include <filesystem>
#include <optional>

namespace corvandel::dot::global {

// The top-level folder of the git working tree that holds `folder`, as git
// names it, when that is a directory; none when git cannot run there, says
// the folder is in no repository, or does not answer within 5 seconds.
std::optional<std::filesystem::path> repo_root(const std::filesystem::path& folder);

}  // namespace corvandel::dot::global
