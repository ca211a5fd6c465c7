// Apart from the rest of the module: it is the only part that needs the
// task log's implementation.
#include <system_error>

#include "core/dot/global/global.h"
#include "core/dot/task_log/task_log.h"

namespace corvandel::dot::global {

Result<std::vector<std::filesystem::path>> known_projects(task_log::TaskLog& log) {
  auto projects = log.projects();
  if (!projects) return tl::unexpected(projects.error());
  std::vector<std::filesystem::path> known;
  for (const std::string& project : *projects) {
    std::error_code ec;
    if (std::filesystem::is_directory(project, ec)) known.emplace_back(project);
  }
  return known;
}

}  // namespace corvandel::dot::global
