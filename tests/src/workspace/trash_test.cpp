#include "src/workspace/trash.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/workspace/workspace_files/operations.h"
#include "core/workspace/workspace_files/workspace_files.h"
#include "tests/support/test_support.h"

namespace corvandel::workspace {
namespace {

namespace fs = std::filesystem;

// A folder below the test's working folder, in the build tree: the Trash
// of a file system the project lives on, which a memory file system for
// temporary files may not offer.
class BuildTreeDir {
 public:
  BuildTreeDir() {
    std::string pattern = (fs::current_path() / "trash-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern);
  }
  ~BuildTreeDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(Trash, MovesAnEntryToTheUsersTrashWhereItCanBeRestored) {
  corvandel::testing::in_own_process([&] {
    BuildTreeDir dir;
    // GIO reads XDG_DATA_HOME once, at its first use in the process.
    corvandel::testing::ScopedEnv data_home("XDG_DATA_HOME", (dir.path() / "data").string());
    fs::create_directories(dir.path() / "data");
    const fs::path project = dir.path() / "project";
    corvandel::testing::write_file(project / "old/notes.txt", "keep me\n");

    workspace_files::set_trash(move_to_trash);
    const auto state = workspace_files::operations::inspect(project, "old");
    ASSERT_TRUE(state);
    auto trashed = workspace_files::operations::move_to_trash(project, "old", state->revision);
    workspace_files::set_trash(nullptr);
    ASSERT_TRUE(trashed) << trashed.error().full_message();

    EXPECT_FALSE(fs::exists(project / "old"));
    EXPECT_EQ(corvandel::testing::read_file(dir.path() / "data/Trash/files/old/notes.txt"), "keep me\n");
    const std::string info = corvandel::testing::read_file(dir.path() / "data/Trash/info/old.trashinfo");
    EXPECT_NE(info.find("[Trash Info]"), std::string::npos);
    EXPECT_NE(info.find("Path="), std::string::npos);
  });
}

TEST(Trash, ReportsAFailureWithoutDeleting) {
  corvandel::testing::in_own_process([&] {
    BuildTreeDir dir;
    corvandel::testing::ScopedEnv data_home("XDG_DATA_HOME", (dir.path() / "data").string());
    auto missing = move_to_trash(dir.path() / "not-there");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().message().empty());
  });
}

}  // namespace
}  // namespace corvandel::workspace
