/*
 * Turns the folder text a window was given into a canonical path, or into a refusal to show. Links
 * and ".." are resolved first, so that the root test and the caller's `allowed` judge the real
 * folder and not its spelling: "/tmp/.." is refused as "/".
 */
#include "src/file_operations/file_operations.h"

#include <stdlib.h>

#include <memory>
#include <system_error>

#include "core/base/util/error.h"

namespace corvandel::file_operations {

tl::expected<std::filesystem::path, std::string> validated_workspace_root(const std::filesystem::path& workflow_dir,
                                                                          const std::string& candidate,
                                                                          const RootAllowed& allowed) {
  // The system reads C strings: a NUL inside would name a shorter path.
  if (candidate.find('\0') != std::string::npos) {
    return tl::unexpected(std::string("Cannot open project: file name contained an unexpected NUL byte"));
  }
  // With a null buffer realpath allocates the result by malloc, hence free as the deleter. It also
  // fails for a path that does not exist.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(candidate.c_str(), nullptr), &::free);
  if (!resolved) return tl::unexpected("Cannot open project: " + Error::last_os().message());
  std::filesystem::path root(resolved.get());
  std::error_code error;
  // A plain file, or a folder whose status cannot be read, gets the same refusal as the root.
  if (!std::filesystem::is_directory(root, error) || root == root.root_path()) {
    return tl::unexpected(std::string("Choose a project folder, not the filesystem root"));
  }
  auto judged = allowed(workflow_dir, root);
  if (!judged) return tl::unexpected(std::move(judged).error());
  return root;
}

}  // namespace corvandel::file_operations
