// The projects the engine serves: the desktop's recent projects, each
// under the id v0::project_id gives its folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "core/work/recent/recent.h"

namespace corvandel::sidecar::workspace_projects {

struct Project {
  std::string id;
  std::filesystem::path folder;
  recent::RecentProject row;
};

// The recent projects as the desktop recorded them, newest first.
[[nodiscard]] Result<std::vector<Project>> recent_projects();
// The recent project of the id, or none.
[[nodiscard]] Result<std::optional<Project>> find(std::string_view id);

}  // namespace corvandel::sidecar::workspace_projects
