/*
 * Checks attached skills against a single scan of the catalogue and stops at the first that fails.
 */
#include "src/workflows/skills.h"

#include "core/base/util/paths.h"

namespace corvandel::desktop_workflows {

tl::expected<void, std::string> validate_skills(const ScanSkills& scan, const std::filesystem::path& project,
                                                const std::vector<catalog::SkillReference>& skills) {
  // Returning before the scan keeps a catalogue that cannot be read from blocking a task without
  // skills.
  if (skills.empty()) return {};
  auto catalogue = scan(project, util::home_dir());
  if (!catalogue) return tl::unexpected(catalogue.error().message());
  for (const catalog::SkillReference& attached : skills) {
    auto found = (*catalogue)->reference(attached.id);
    if (!found) {
      return tl::unexpected("Skill " + attached.name + " is unavailable: " + found.error().message() +
                            ". Refresh Skills and replace or remove the attachment.");
    }
    // Finding the id is not enough: the catalogue's reference must also equal the saved one.
    if (!(*found == attached)) {
      return tl::unexpected("Skill " + attached.name + " changed identity. Attach it again from Skills.");
    }
  }
  return {};
}

}  // namespace corvandel::desktop_workflows
