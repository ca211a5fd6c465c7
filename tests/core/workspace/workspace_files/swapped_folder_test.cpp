/*
 * Reads, saves and creates folders through a project path whose folder is being swapped with one
 * outside, then checks that nothing leaked either way. The parameter sets walk-only resolving
 * before each test, so the same body runs once per setting. Every operation may fail, and only its
 * effect on the outside folder counts.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/base/util/beneath.h"
#include "core/workspace/workspace_files/operations.h"
#include "core/workspace/workspace_files/workspace_files.h"
#include "tests/support/folder_swapper.h"
#include "tests/support/test_support.h"

namespace corvandel::workspace_files {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::read_file;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;
using corvandel::testing::FolderSwapper;

class SwappedFolder : public ::testing::TestWithParam<bool> {
 protected:
  // The setting lives outside the fixture, so TearDown puts it back to false for whatever test
  // runs next.
  void SetUp() override { util::beneath_internal::set_walk_only(GetParam()); }
  void TearDown() override { util::beneath_internal::set_walk_only(false); }
};

TEST_P(SwappedFolder, FileToolsNeitherReadNorWriteOutsideTheProject) {
  TempDir dir;
  const fs::path root = dir.path() / "project";
  const fs::path outside = dir.path() / "outside";
  write_file(root / "sub/file.txt", "inside");
  write_file(outside / "file.txt", "outside");

  int outside_reads = 0;
  {
    // The inner scope ends the swapper before the outside folder is listed below.
    FolderSwapper swapper(root / "sub", outside);
    swapper.wait_for_first_swap();
    for (int i = 0; i < 1500; ++i) {
      const std::string n = std::to_string(i);
      // A failed read passes, and only a successful one with other text counts.
      if (auto read = read_document(root, "sub/file.txt"); read && read->content != "inside") ++outside_reads;
      (void)save_document(root, "sub/new-" + n + ".txt", "the user's text", std::nullopt);
      (void)operations::create_folder(root, "sub/folder-" + n);
    }
  }
  EXPECT_EQ(outside_reads, 0);
  std::vector<std::string> made_outside;
  for (const auto& entry : fs::directory_iterator(outside)) made_outside.push_back(entry.path().filename().string());
  EXPECT_EQ(made_outside, std::vector<std::string>{"file.txt"});
  EXPECT_EQ(read_file(outside / "file.txt"), "outside");
}

INSTANTIATE_TEST_SUITE_P(Resolving, SwappedFolder, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace corvandel::workspace_files
