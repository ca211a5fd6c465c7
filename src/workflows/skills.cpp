#include "src/workflows/skills.h"

#include "core/base/util/paths.h"

namespace corvandel::desktop_workflows {

ScanSkills unavailable_catalogue() {
  return [](const std::filesystem::path&, const std::filesystem::path&) -> Result<std::unique_ptr<ScannedSkills>> {
    return fail("Skills are not available in this version; remove the task's attached skills to save or run it.");
  };
}

tl::expected<void, std::string> validate_skills(const ScanSkills& scan, const std::filesystem::path& project,
                                                const std::vector<catalog::SkillReference>& skills) {
  if (skills.empty()) return {};
  auto catalogue = scan(project, util::home_dir());
  if (!catalogue) return tl::unexpected(catalogue.error().message());
  for (const catalog::SkillReference& attached : skills) {
    auto found = (*catalogue)->reference(attached.id);
    if (!found) {
      return tl::unexpected("Skill " + attached.name + " is unavailable: " + found.error().message() +
                            ". Refresh Skills and replace or remove the attachment.");
    }
    if (!(*found == attached)) {
      return tl::unexpected("Skill " + attached.name + " changed identity. Attach it again from Skills.");
    }
  }
  return {};
}

}  // namespace corvandel::desktop_workflows
