/*
 * Checks how the start picks the first project folder: which command-line flag counts, which
 * folders belong to installed applications, and in what order candidates are tried. The first two
 * tests pass plain values, while the third builds real folders and symbolic links, because that
 * choice depends on what is on disk. Each test walks a table of cases with non-fatal checks, so
 * one failing row does not hide the others.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/entry/entry_internal.h"
#include "src/entry/first_project.h"
#include "tests/support/test_support.h"

namespace corvandel::entry {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(FirstProject, RequestedProjectIsTheFirstFlagsValueAsGiven) {
  struct Case {
    Args args;
    std::optional<std::string> requested;
  };
  // The argument after the first flag is taken unseen: `--project --workspace c` requests a folder
  // named `--workspace`. A flag in last place has no value and requests nothing.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"--project"}, std::nullopt},
      {{"--project", "a"}, "a"},
      {{"x", "--workspace", "b"}, "b"},
      {{"--project", "--workspace", "c"}, "--workspace"},
      {{"--workspace", "a", "--project", "b"}, "a"},
      {{"--project=a"}, std::nullopt},
      {{"--Project", "a"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(requested_project(c.args), c.requested) << ::testing::PrintToString(c.args);
    EXPECT_EQ(explicit_project(c.args), c.requested.has_value());
  }
}

TEST(FirstProject, ApplicationFoldersAreComparedComponentByComponent) {
  struct Case {
    const char* folder;
    bool inside;
  };
  // As text `/optional/project` begins with `/opt`, but its first component is `optional`, so it
  // lies outside.
  const std::vector<Case> cases = {
      {"/opt", true},
      {"/opt/corvandel/bin", true},
      {"/optional/project", false},
      {"/usr/share/applications", true},
      {"/usr/share/applications-extra/x", false},
      {"/usr/local/share/applications/sub", true},
      {"/home/me/opt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(in_application_folder(c.folder), c.inside) << c.folder;
}

TEST(FirstProject, RequestedFolderThenCurrentFolderThenHomeCorvandel) {
  corvandel::testing::TempDir temp;
  fs::create_directories(temp / "project");
  fs::create_directories(temp / "current");
  fs::create_directory_symlink(temp / "project", temp / "link");
  corvandel::testing::write_file(temp / "file.txt", "x");
  fs::path home = temp / "home";
  fs::path fallback = home / "Corvandel";
  fs::create_directories(home / "work");
  fs::create_directory_symlink(home, temp / "home-link");

  struct Case {
    Args args;
    std::optional<fs::path> current;
    fs::path expected;
  };
  // A requested link yields its target, and a requested file is passed over. Home is accepted when
  // requested but not as the current folder.
  const std::vector<Case> cases = {
      {{"--project", (temp / "link").string()}, temp / "current", temp / "project"},
      {{"--project", (temp / "file.txt").string()}, temp / "current", temp / "current"},
      {{"--project", (temp / "missing").string()}, std::nullopt, fallback},
      {{}, temp / "current", temp / "current"},
      {{}, fs::path("/"), fallback},
      {{}, fs::path("/opt/somewhere"), fallback},
      {{}, temp / "missing", fallback},
      // A desktop launcher starts in the home folder, however it is spelt.
      {{}, home, fallback},
      {{}, home / "", fallback},
      {{}, temp / "home-link", fallback},
      {{}, home / "work", home / "work"},
      {{"--project", home.string()}, temp / "current", home},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_project(c.args, c.current, home), c.expected)
        << ::testing::PrintToString(c.args) << " in " << c.current.value_or("(unreadable)");
  }
  // The test never creates this folder, so `first_project` must have done so.
  EXPECT_TRUE(fs::is_directory(fallback));
}

}  // namespace
}  // namespace corvandel::entry
