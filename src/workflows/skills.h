// The check of a task's attached skills against the skills catalogue,
// through the two catalogue operations it needs.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/base/util/error.h"
#include "core/work/catalog/skill_reference.h"

namespace corvandel::desktop_workflows {

// One scan of the catalogue: looks a skill up by its id.
class ScannedSkills {
 public:
  virtual ~ScannedSkills() = default;
  [[nodiscard]] virtual Result<catalog::SkillReference> reference(std::string_view id) const = 0;
};

// Scans the project's and the user's skills.
using ScanSkills = std::function<Result<std::unique_ptr<ScannedSkills>>(const std::filesystem::path& project,
                                                                         const std::filesystem::path& home)>;

// Passes, or says which attached skill cannot be used and what to do. An
// empty list passes without a scan.
tl::expected<void, std::string> validate_skills(const ScanSkills& scan, const std::filesystem::path& project,
                                                const std::vector<catalog::SkillReference>& skills);

}  // namespace corvandel::desktop_workflows
