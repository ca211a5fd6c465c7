// Enrollment as the maintenance tools read it from the home's
// `maintenance` folder, and the repository status over the enrollment, the
// job store and the fake gh.
#include "core/automation/mcp_server/maint_tools/repository.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/maintenance_enrollment.h"
#include "tests/support/test_support.h"

namespace corvandel::mcp_server::maint_tools::repository {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::enroll;
using corvandel::testing::enroll_folder;
using corvandel::testing::maintenance_policy;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using nlohmann::json;

class MaintEnrollment : public ::testing::Test {
 protected:
  fs::path folder(const std::string& name) const { return home_ / "maintenance" / name; }

  TempDir home_;
};

TEST_F(MaintEnrollment, TheFolderIsFoundExactlyOrIgnoringAsciiCaseOnly) {
  fs::create_directories(folder("acme--widget"));
  fs::create_directories(folder("Other--Thing"));
  write_file(folder("zed--file"), "not a folder");
  fs::create_directories(folder("caf\xC3\xA9--x"));
  struct Case {
    std::string repository;
    std::optional<fs::path> found;
  };
  const std::vector<Case> cases = {
      {"acme/widget", folder("acme--widget")},
      {"ACME/Widget", folder("acme--widget")},
      {"other/thing", folder("Other--Thing")},
      {"zed/FILE", folder("zed--file")},  // a listed entry is not checked to be a folder
      {"acme/widge", std::nullopt},
      {"acme/widgets", std::nullopt},
      {"CAF\xC3\x89/x", std::nullopt},  // only ASCII letters fold
      {"acme//widget", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {std::string("acme/widget\0x", 13), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(directory(home_.path(), c.repository), c.found) << c.repository;

  TempDir empty;
  EXPECT_EQ(directory(empty.path(), "acme/widget"), std::nullopt);
}

TEST_F(MaintEnrollment, AnEnrollmentNeedsAReadablePolicyForTheRepositoryAndAnIntakeFile) {
  enroll_folder(home_.path(), "acme--widget",
                maintenance_policy("acme/widget", 41, "rev-2", {"claudeApi", "codexApi"}));
  enroll_folder(home_.path(), "no--intake", maintenance_policy("no/intake"), false);
  enroll_folder(home_.path(), "other--name", maintenance_policy("someone/else"));
  enroll_folder(home_.path(), "bad--unchecked", "{not json", false);
  fs::create_directories(folder("dir--policy") / "policy.json");
  write_file(folder("dir--policy") / "intake.json", "{}");
  enroll_folder(home_.path(), "dir--intake", maintenance_policy("dir/intake"), false);
  fs::create_directories(folder("dir--intake") / "intake.json");
  enroll_folder(home_.path(), "linked--intake", maintenance_policy("linked/intake"), false);
  write_file(home_ / "elsewhere.json", "{}");
  fs::create_symlink(home_ / "elsewhere.json", folder("linked--intake") / "intake.json");

  auto found = enrollment(home_.path(), "Acme/WIDGET");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->repository, "acme/widget");
  EXPECT_EQ((*found)->revision, "rev-2");
  EXPECT_EQ((*found)->providers, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ((*found)->label, "maintenance");
  EXPECT_EQ((*found)->repository_id, 41u);

  auto linked = enrollment(home_.path(), "linked/intake");
  ASSERT_TRUE(linked && *linked);
  EXPECT_EQ((*linked)->repository, "linked/intake");

  for (const char* absent : {"no/intake", "other/name", "bad/unchecked", "dir/policy", "dir/intake", "never/seen"}) {
    auto none = enrollment(home_.path(), absent);
    ASSERT_TRUE(none) << absent << ": " << none.error().message;
    EXPECT_FALSE(*none) << absent;
  }
  EXPECT_EQ(canonical(home_.path(), "ACME/widget"), "acme/widget");
  EXPECT_EQ(canonical(home_.path(), "No/Intake"), "No/Intake");
}

TEST_F(MaintEnrollment, AnInvalidPolicyWithAnIntakeFileIsAnErrorNamingTheAskedRepository) {
  struct Case {
    std::string policy;
    std::string error;
  };
  std::string oversized = maintenance_policy("acme/widget");
  oversized.insert(oversized.size() - 1, std::string(131073 - oversized.size(), ' '));
  const std::vector<Case> cases = {
      {"{not json", "Invalid maintenance policy JSON: "},
      {maintenance_policy("acme/widget", 0), "Repository ID must be positive"},
      {maintenance_policy("acme/widget", 7, "bad revision"),
       "Policy revision must contain 1–80 ASCII letters, digits, dots, underscores or hyphens"},
      {oversized, "Maintenance policy exceeds 128 KiB"},
  };
  for (const Case& c : cases) {
    enroll_folder(home_.path(), "acme--widget", c.policy);
    auto refused = enrollment(home_.path(), "ACME/widget");
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().code, ErrorCode::Internal);
    const std::string prefix = "the enrollment policy of ACME/widget does not validate: ";
    EXPECT_EQ(refused.error().message.substr(0, prefix.size() + c.error.size()), prefix + c.error);
    // The name stays as asked wherever an invalid policy counts as none.
    EXPECT_EQ(canonical(home_.path(), "ACME/widget"), "ACME/widget");
  }
}

TEST_F(MaintEnrollment, TheEnrolledListHoldsEveryValidPolicysNameSorted) {
  enroll(home_.path(), "zeta/last");
  enroll(home_.path(), "Acme/First");
  enroll_folder(home_.path(), "no--intake", maintenance_policy("mid/no-intake"), false);
  enroll_folder(home_.path(), "copy-one", maintenance_policy("dup/repo"));
  enroll_folder(home_.path(), "copy-two", maintenance_policy("dup/repo"));
  enroll_folder(home_.path(), "broken--policy", "{}");
  fs::create_directories(folder("empty--folder"));
  write_file(folder("stray.txt"), "x");
  EXPECT_EQ(enrolled(home_.path()),
            (std::vector<std::string>{"Acme/First", "dup/repo", "dup/repo", "mid/no-intake", "zeta/last"}));

  TempDir empty;
  EXPECT_TRUE(enrolled(empty.path()).empty());
  EXPECT_FALSE(fs::exists(empty / "maintenance"));
}

}  // namespace
}  // namespace corvandel::mcp_server::maint_tools::repository
