/*
 * Reads the desktop's recent projects afresh on each call and computes each folder's id, so an id
 * is found by comparing, not by turning it back into a path.
 */
#include "sidecar/workspace_projects.h"

#include <utility>

#include "core/work/v0/project_id.h"

namespace corvandel::sidecar::workspace_projects {

Result<std::vector<Project>> recent_projects() {
  recent::Store store = TRY(recent::RecentStore::read(recent::store_path()));
  std::vector<recent::RecentProject> rows = recent::RecentStore::list(store);
  std::vector<Project> projects;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Row i is paired with the store's project i, which holds only while list() keeps the store's
    // order and length.
    const std::filesystem::path& folder = store.projects[i].path;
    projects.push_back(Project{v0::project_id(folder), folder, std::move(rows[i])});
  }
  return projects;
}

Result<std::optional<Project>> find(std::string_view id) {
  std::vector<Project> projects = TRY(recent_projects());
  for (Project& project : projects) {
    if (project.id == id) return std::optional<Project>(std::move(project));
  }
  return std::optional<Project>();
}

}  // namespace corvandel::sidecar::workspace_projects
