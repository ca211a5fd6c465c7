/*
 * Turns a caller's `project` text into the canonical top folder of a git repository, provided that
 * folder is among the gathered projects. The argument readers lead to one check, which tests the
 * given path for a link, finds its repository, makes that canonical, looks it up in the list and
 * last scans the state folder. A step that fails ends the call with its own error, so a path comes
 * back only after all of them passed.
 */
#include "core/automation/mcp_server/dot_projects/dot_projects.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/fallback.h"
#include "core/automation/mcp_server/maint_tools/context.h"
#include "core/base/source_control/repo_root.h"
#include "core/base/util/paths.h"
#include "core/dot/global/global.h"
#include "core/dot/task_log/task_log.h"

namespace corvandel::mcp_server::dot_projects {

namespace {

namespace fs = std::filesystem;
using control::protocol::ErrorCode;

// symlink_status looks at the entry itself, where status would follow it to its target. A path
// that is missing or cannot be examined counts as no link, and the steps after this one decide
// about it.
bool is_link(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

bool listed(const fs::path& folder, const KnownProjects& known) {
  return std::any_of(known.paths.begin(), known.paths.end(),
                     [&](const fs::path& project) { return util::same_path(project, folder); });
}

}  // namespace

KnownProjects KnownProjects::gather() {
  KnownProjects known;
  if (auto desktop = fallback::known_paths()) known.paths.assign(desktop->begin(), desktop->end());
  if (auto log = dot::task_log::TaskLog::open_default_for_reading()) {
    if (auto projects = dot::global::known_projects(*log)) {
      known.paths.insert(known.paths.end(), projects->begin(), projects->end());
    }
  }
  // The working folder may have been removed under the process; the error code makes that an
  // absent source instead of an exception.
  std::error_code error;
  const fs::path here = fs::current_path(error);
  if (!error) {
    if (auto root = dot::global::repo_root(here)) known.paths.push_back(*root);
  }
  return known;
}

tl::expected<fs::path, ControlError> known_project(const std::string& path, const KnownProjects& known) {
  // Tested on the text as given, before canonical_path: the canonical form would no longer show
  // that a link was passed.
  if (is_link(path)) {
    return tl::unexpected(ControlError{ErrorCode::Denied, path + " is a symlink; pass the real project path"});
  }
  const std::optional<fs::path> root = dot::global::repo_root(path);
  if (!root) return tl::unexpected(ControlError{ErrorCode::NotFound, path + " is not inside a git repository"});
  fs::path project = util::canonical_path(*root);
  if (!listed(project, known)) {
    return tl::unexpected(ControlError{
        ErrorCode::NotFound, util::path_text(project) + " is not a Corvandel project; open it in Corvandel first"});
  }
  if (auto state = reject_symlinked_state(project); !state) return tl::unexpected(std::move(state).error());
  return project;
}

tl::expected<std::optional<fs::path>, ControlError> optional_project(const nlohmann::json& arguments,
                                                                     const KnownProjects& known) {
  const std::optional<std::string> project = maint_tools::args::optional_text(arguments, "project");
  if (!project || project->empty()) return std::nullopt;
  return known_project(*project, known);
}

tl::expected<fs::path, ControlError> required_project(const nlohmann::json& arguments, const KnownProjects& known) {
  auto project = optional_project(arguments, known);
  if (!project) return tl::unexpected(std::move(project).error());
  // Two layers: the test above caught an error, this one catches a successful answer that names no
  // project.
  if (!*project) return tl::unexpected(ControlError{ErrorCode::InvalidParams, "project is required"});
  return std::move(**project);
}

tl::expected<void, ControlError> reject_symlinked_state(const fs::path& project) {
  const fs::path state = project / ".corvandel";
  const auto refusal = [](const fs::path& path) {
    return tl::unexpected(
        ControlError{ErrorCode::Denied, util::path_text(path) + " is a symlink; dot only writes inside the project"});
  };
  if (is_link(state)) return refusal(state);
  // A missing or unreadable folder has no entries; one that cannot be
  // read is skipped.
  std::error_code error;
  // increment(error) reports a failed read through `error`, which ends the loop, where ++ would
  // throw.
  for (fs::directory_iterator entry(state, error), end; !error && entry != end; entry.increment(error)) {
    std::error_code unreadable;
    if (entry->is_symlink(unreadable)) return refusal(entry->path());
  }
  return {};
}

}  // namespace corvandel::mcp_server::dot_projects
