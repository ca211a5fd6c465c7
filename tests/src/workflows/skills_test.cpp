/*
 * Tests validate_skills() with scan functions supplied by the tests, so no skill files are needed.
 * Catalogue stands in for a scan's result and looks references up by id; the cases then check
 * which attached skill, if any, the error names.
 */
#include "src/workflows/skills.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using corvandel::Result;
using corvandel::catalog::SkillReference;
using corvandel::desktop_workflows::ScanSkills;
using corvandel::desktop_workflows::ScannedSkills;
using corvandel::desktop_workflows::validate_skills;
namespace fs = std::filesystem;

class Catalogue : public ScannedSkills {
 public:
  explicit Catalogue(std::map<std::string, SkillReference> skills) : skills_(std::move(skills)) {}
  Result<SkillReference> reference(std::string_view id) const override {
    auto found = skills_.find(std::string(id));
    // validate_skills() puts this text into its own message, after "is unavailable: ".
    if (found == skills_.end()) return corvandel::fail("no skill at " + std::string(id));
    return found->second;
  }

 private:
  std::map<std::string, SkillReference> skills_;
};

SkillReference skill(const std::string& name) { return {"/s/" + name + "/SKILL.md", name, "/s/" + name + "/SKILL.md"}; }

TEST(ValidateSkills, AnEmptyListPassesWithoutAScan) {
  int scans = 0;
  // Counts its runs and fails, so an unwanted scan would show both in the count and in the result.
  ScanSkills counting = [&](const fs::path&, const fs::path&) -> Result<std::unique_ptr<ScannedSkills>> {
    ++scans;
    return corvandel::fail("scanned");
  };
  EXPECT_TRUE(validate_skills(counting, "/p", {}));
  EXPECT_EQ(scans, 0);
}

TEST(ValidateSkills, TheFirstUnusableSkillIsNamed) {
  SkillReference renamed = skill("lint");
  // The id stays that of "lint", so the lookup succeeds and the differing name is what gives the
  // changed identity away.
  renamed.name = "lint-v2";
  ScanSkills scan = [&](const fs::path&, const fs::path&) -> Result<std::unique_ptr<ScannedSkills>> {
    return std::make_unique<Catalogue>(
        std::map<std::string, SkillReference>{{skill("docs").id, skill("docs")}, {renamed.id, renamed}});
  };
  struct Case {
    std::vector<SkillReference> attached;
    std::string error;  // empty: passes
  };
  // "gone" stands before "lint" in the second case and after it in the third, so the error must
  // follow the order of attachment.
  const std::vector<Case> cases = {
      {{skill("docs")}, ""},
      {{skill("docs"), skill("gone"), skill("lint")},
       "Skill gone is unavailable: no skill at /s/gone/SKILL.md. Refresh Skills and replace or remove the attachment."},
      {{skill("lint"), skill("gone")}, "Skill lint changed identity. Attach it again from Skills."},
  };
  for (const Case& c : cases) {
    auto checked = validate_skills(scan, "/p", c.attached);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
}

}  // namespace
