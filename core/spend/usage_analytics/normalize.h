// Normalisation of many events at once. Internal to the module.
#pragma once

#include <string>
#include <unordered_map>

#include "core/base/util/error.h"
#include "core/spend/usage_analytics/usage_analytics.h"

namespace corvandel::usage_analytics {

// The canonical form of each project folder, worked out once: the events
// of a batch name a few folders many times over.
class ProjectFolders {
 public:
  [[nodiscard]] Result<std::string> canonical(const std::string& project_path);

 private:
  std::unordered_map<std::string, std::string> known_;
};

// normalize_event on the event itself, taking the project folder's
// canonical form from `folders`; an event that fails is left as it was.
[[nodiscard]] Result<void> normalize_in_place(UsageEvent& event, ProjectFolders& folders);

}  // namespace corvandel::usage_analytics
