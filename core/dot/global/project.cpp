/*
 * Picks a request's repository: a named project wins over the global flag, and the current folder
 * counts only without either.
 */
#include "core/base/util/paths.h"
#include "core/dot/global/global.h"
#include "core/dot/pipeline/task_request.h"

namespace corvandel::dot::global {

Result<std::optional<std::filesystem::path>> project_root_for(const TaskRequest& request) {
  if (request.project) {
    if (auto root = repo_root(*request.project)) return root;
    return tl::unexpected(Error::msg(util::path_text(*request.project) + " is not inside a git repository"));
  }
  if (request.global) return std::nullopt;
  // No repository here is no error, unlike above.
  return repo_root(request.cwd);
}

}  // namespace corvandel::dot::global
