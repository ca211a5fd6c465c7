#include "core/base/util/walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/session_fixtures.h"
#include "tests/support/test_support.h"

namespace corvandel::util {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

Result<std::vector<std::string>> walked_paths(const fs::path& root, WalkOptions options) {
  std::vector<std::string> paths;
  auto walked = walk_files(root, options, [&](const WalkedFile& file) -> Result<void> {
    paths.emplace_back(file.path);
    return {};
  });
  if (!walked) return fail(std::move(walked).error());
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(WalkFiles, DepthAndLinks) {
  TempDir dir;
  fs::path root = dir / "root";
  write_file(root / "a.txt", "");
  write_file(root / "one" / "b.txt", "");
  write_file(root / "one" / "two" / "c.txt", "");
  write_file(dir / "outside" / "d.txt", "");
  fs::create_symlink(root / "a.txt", root / "file-link.txt");
  fs::create_directory_symlink(dir / "outside", root / "one" / "folder-link");
  fs::create_directory_symlink(root, dir / "root-link");

  std::string top = root.string();
  EXPECT_EQ(walked_paths(root, {0}).value(), (std::vector<std::string>{top + "/a.txt"}));
  EXPECT_EQ(walked_paths(root, {1}).value(), (std::vector<std::string>{top + "/a.txt", top + "/one/b.txt"}));
  EXPECT_EQ(walked_paths(root, {5}).value(),
            (std::vector<std::string>{top + "/a.txt", top + "/one/b.txt", top + "/one/two/c.txt"}));
  // A linked root is followed, and its paths keep the name it was given.
  std::string linked = (dir / "root-link/").string();
  EXPECT_EQ(walked_paths(dir / "root-link/", {0}).value(), (std::vector<std::string>{linked + "a.txt"}));
}

TEST(WalkFiles, UnreadableFoldersFailOrAreSkipped) {
  TempDir dir;
  fs::path root = dir / "root";
  write_file(root / "a.txt", "");
  write_file(root / "locked" / "b.txt", "");
  corvandel::testing::open_to_others(root);
  ::chmod((root / "locked").c_str(), 0);
  std::string top = root.string();
  EXPECT_TRUE(corvandel::testing::with_permissions_enforced([&] {
    auto failed = walked_paths(root, {1, UnreadableFolder::Fail});
    auto skipped = walked_paths(root, {1, UnreadableFolder::Skip});
    return !failed && failed.error().message() == "IO error for operation on " + top + "/locked" && skipped &&
           *skipped == std::vector<std::string>{top + "/a.txt"};
  }));
  auto missing = walked_paths(dir / "missing", {1, UnreadableFolder::Fail});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "IO error for operation on " + (dir / "missing").string());
  EXPECT_EQ(walked_paths(dir / "missing", {1, UnreadableFolder::Skip}).value(), std::vector<std::string>{});

  // The visitor's error ends the walk as it is.
  auto stopped = walk_files(root, {0}, [](const WalkedFile&) -> Result<void> { return fail("stop"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "stop");
}

}  // namespace
}  // namespace corvandel::util
