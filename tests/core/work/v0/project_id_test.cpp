/*
 * Checks that a project's id follows the folder itself and not the spelling of its path, and that
 * the id fits the character set accepted for ids in paths. The first test builds real folders and
 * a symlink, since the equality of ids depends on what the file system resolves.
 */
#include "core/work/v0/project_id.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace corvandel::v0 {
namespace {

namespace fs = std::filesystem;

TEST(ProjectId, OneFolderOneIdHoweverItIsWritten) {
  corvandel::testing::TempDir tmp;
  fs::create_directories(tmp / "alpha");
  fs::create_directories(tmp / "beta");
  fs::create_symlink(tmp / "alpha", tmp / "link");
  const std::string alpha = project_id(tmp / "alpha");

  EXPECT_EQ(alpha.size(), 22u);
  EXPECT_TRUE(is_path_id(alpha)) << alpha;
  // A trailing slash, a symlink, a detour through a sibling folder and a trailing dot all lead to
  // alpha, so none may produce a second id.
  for (const fs::path& same : {tmp / "alpha/", tmp / "link", tmp / "beta/../alpha", tmp / "alpha/."}) {
    EXPECT_EQ(project_id(same), alpha) << same;
  }
  EXPECT_NE(project_id(tmp / "beta"), alpha);
  // A folder that is gone keeps the id it had, from its normalised path.
  EXPECT_EQ(project_id(tmp / "gone/"), project_id(tmp / "gone"));
  EXPECT_NE(project_id(tmp / "gone"), alpha);
}

TEST(ProjectId, PathIdsAreOneTo128UrlSafeCharacters) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // The length limit is inclusive: 128 passes and 129 does not. Padding (`=`) and percent escapes
  // are refused, and so is é, whose UTF-8 bytes lie outside ASCII.
  for (const Case& c : std::vector<Case>{{"a", true},
                                         {"Az09_-", true},
                                         {std::string(128, 'x'), true},
                                         {"", false},
                                         {std::string(129, 'x'), false},
                                         {"a.b", false},
                                         {"a/b", false},
                                         {"a%2F", false},
                                         {"a b", false},
                                         {"a=", false},
                                         {"é", false}}) {
    EXPECT_EQ(is_path_id(c.text), c.accepted) << c.text;
  }
}

}  // namespace
}  // namespace corvandel::v0
