/*
 * Builds small trees in a TempDir and checks how configuration files are found and read, comparing
 * exact paths and messages. A read ends in one of three ways: text, a success holding nothing for
 * an absent file, or an issue with a location and a message. Discovery takes the home and a
 * starting folder and returns the files of the nearest repository root, corvandel.toml before
 * .corvandel/config.toml. The link test joins the halves: it passes discovered paths on to
 * resolve, because a symbolic link is listed by discovery and refused only when read.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/setup/config/config.h"
#include "core/setup/config/config_internal.h"
#include "tests/support/test_support.h"

namespace corvandel::config::files {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// Gives the message of a failed read, or a fixed text when the read succeeds, so a wrong outcome
// shows up as a plain string mismatch. The location is checked on the way: it is the bare path,
// without line or column.
std::string issue_of(const fs::path& path) {
  auto read = read_file(path);
  if (read) return "(no issue)";
  EXPECT_EQ(read.error().location, path.string());
  return read.error().message;
}

TEST(ReadFile, MissingFileIsNothing) {
  TempDir dir;
  auto read = read_file(dir / "config.toml");
  // The outer result says whether reading worked, the inner one whether there was a file, so
  // absence is a success that holds nothing.
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

TEST(ReadFile, EnforcesSizeTypeAndEncoding) {
  TempDir dir;
  // 65536 bytes is the last size accepted and 65537 the first refused, which pins the limit from
  // both sides.
  write_file(dir / "full.toml", std::string(65536, '#'));
  write_file(dir / "over.toml", std::string(65537, '#'));
  // The byte e9 opens a three-byte UTF-8 sequence, but a quote follows it, so decoding fails.
  write_file(dir / "latin1.toml", "a = \"caf\xe9\"\n");
  fs::create_directories(dir / "folder.toml");
  ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);

  auto full = read_file(dir / "full.toml");
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->size(), 65536u);
  EXPECT_EQ(issue_of(dir / "over.toml"), "is larger than 65536 bytes");
  EXPECT_EQ(issue_of(dir / "latin1.toml"), "is not UTF-8 text: stream did not contain valid UTF-8");
  EXPECT_EQ(issue_of(dir / "folder.toml"), "is not a regular file");
  // A FIFO without writer must not stall the load.
  EXPECT_EQ(issue_of(dir / "fifo.toml"), "is not a regular file");
}

TEST(ReadFile, UnreadableFileNamesTheSystemError) {
  TempDir dir;
  write_file(dir / "plain", "");
  // A regular file in the place of a folder is an error, unlike a missing file, which counts as
  // absent.
  EXPECT_EQ(issue_of(dir / "plain" / "config.toml"), "cannot read: Not a directory");
  // Root passes permission checks, so a file of mode 0000 would still open. The check above does
  // not depend on the user and has already run.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  write_file(dir / "config.toml", "", 0000);
  EXPECT_EQ(issue_of(dir / "config.toml"), "cannot read: Permission denied");
}

TEST(ProjectFiles, KeepsRegularFilesInOrder) {
  TempDir dir;
  EXPECT_TRUE(project_files(dir.path()).empty());
  write_file(dir / "target.toml", "");
  fs::create_directories(dir / ".corvandel");
  // A link to a regular file is kept here; its refusal belongs to the reading step.
  fs::create_symlink(dir / "target.toml", dir / ".corvandel" / "config.toml");
  write_file(dir / "corvandel.toml", "");
  EXPECT_EQ(project_files(dir.path()),
            (std::vector<fs::path>{dir / "corvandel.toml", dir / ".corvandel" / "config.toml"}));

  TempDir other;
  // A folder with the right name is not a regular file, and the dangling .corvandel link leaves
  // nothing to find below it.
  fs::create_directories(other / "corvandel.toml");
  fs::create_symlink(other / "missing.toml", other / ".corvandel");
  EXPECT_TRUE(project_files(other.path()).empty());
}

TEST(ReadProjectFile, ALinkOutOfTheProjectIsAnIssueNotFollowed) {
  struct Case {
    const char* name;
    const char* relative;
    // Creates the link for one case. The cases differ in which part of the path is the link: a
    // folder on the way, or the file itself.
    std::function<void(const fs::path& repo, const fs::path& outside)> link;
  } cases[] = {
      {"the first folder", ".corvandel/config.toml",
       [](const fs::path& repo, const fs::path& outside) {
         fs::create_directory_symlink(outside, repo / ".corvandel");
       }},
      {"the file", "corvandel.toml",
       [](const fs::path& repo, const fs::path& outside) {
         fs::create_symlink(outside / "config.toml", repo / "corvandel.toml");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path repo = dir / "repo";
    const fs::path outside = dir / "outside";
    fs::create_directories(repo / ".git");
    // The outside file is valid and sets a key projects may set, so following the link would make
    // resolve succeed and the assertion below fail.
    write_file(outside / "config.toml", "[jobs]\ntimeout_seconds = 99\n");
    c.link(repo, outside);
    const fs::path file = repo / c.relative;
    const fs::path home = dir / "home";
    // Discovery still names the linked file, so the user gets an issue about it and not silence.
    EXPECT_EQ(discover_project(home, repo), std::vector<fs::path>{file});

    const EnvLookup no_variables = [](std::string_view) { return std::optional<std::string>(); };
    auto loaded = resolve(home, discover_project(home, repo), no_variables);
    ASSERT_FALSE(loaded) << "read through the link";
    EXPECT_EQ(loaded.error().text(),
              file.string() + ": is reached through a symbolic link, which a project's configuration may not use");
  }
}

TEST(ReadProjectFile, ReadsFromTheRootAndKeepsAMissingFileAbsent) {
  TempDir dir;
  write_file(dir / ".corvandel" / "config.toml", "a = 1\n");
  auto read = read_project_file(dir / ".corvandel" / "config.toml");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "a = 1\n");
  // The second path lacks its parent folder too, and that also counts as absent.
  for (const fs::path& missing : {dir / "corvandel.toml", dir / "gone" / "corvandel.toml"}) {
    auto absent = read_project_file(missing);
    ASSERT_TRUE(absent) << absent.error().text();
    EXPECT_FALSE(*absent);
  }
}

// Places home and repo side by side, so neither contains the other unless a test arranges it. The
// paths are built from dir, which therefore has to be declared before them.
class DiscoverProject : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path home = dir / "home";
  fs::path repo = dir / "repo";

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(repo / ".git");
    write_file(repo / "corvandel.toml", "");
    write_file(repo / ".corvandel" / "config.toml", "");
  }
  std::vector<fs::path> repo_files() const {
    return {repo / "corvandel.toml", repo / ".corvandel" / "config.toml"};
  }
};

TEST_F(DiscoverProject, WalksUpToTheNearestRepository) {
  fs::create_directories(repo / "src" / "deep");
  EXPECT_EQ(discover_project(home, repo / "src" / "deep"), repo_files());
  EXPECT_EQ(discover_project(home, repo), repo_files());
  // A missing starting folder or no repository above it: nothing.
  EXPECT_TRUE(discover_project(home, repo / "missing").empty());
  EXPECT_TRUE(discover_project(home, home).empty());
}

TEST_F(DiscoverProject, FollowsLinkedStartingFolders) {
  fs::create_directories(repo / "src");
  // The parent of the link is dir, which has no .git, so the repository is found only if the link
  // is resolved before walking up.
  fs::create_directory_symlink(repo / "src", dir / "link");
  EXPECT_EQ(discover_project(home, dir / "link"), repo_files());
}

TEST_F(DiscoverProject, NestedRepositoryIsItsOwnRoot) {
  fs::path inner = repo / "vendor" / "inner";
  // A .git that is a file marks a root just as a folder does, so the walk stops here and the outer
  // repository's files stay out.
  write_file(inner / ".git", "gitdir: /elsewhere\n");  // a linked worktree's .git file
  write_file(inner / "corvandel.toml", "");
  fs::create_directories(inner / "sub");
  EXPECT_EQ(discover_project(home, inner / "sub"), std::vector<fs::path>{inner / "corvandel.toml"});
}

TEST_F(DiscoverProject, DanglingGitLinkMarksNoRoot) {
  fs::path inner = repo / "inner";
  fs::create_directories(inner);
  // The link's target does not exist, so the walk passes this folder and ends at the outer
  // repository.
  fs::create_symlink(dir / "nowhere", inner / ".git");
  EXPECT_EQ(discover_project(home, inner), repo_files());
}

TEST_F(DiscoverProject, NothingFromInsideTheHome) {
  // The home now lies inside a repository. Without the rule, walking up from home/work would reach
  // repo and return its two files.
  fs::path nested_home = repo / "home";
  fs::create_directories(nested_home / "work");
  EXPECT_TRUE(discover_project(nested_home, nested_home).empty());
  EXPECT_TRUE(discover_project(nested_home, nested_home / "work").empty());
  // Component-wise: repo/home2 is not inside repo/home.
  fs::create_directories(repo / "home2");
  EXPECT_EQ(discover_project(nested_home, repo / "home2"), repo_files());
}

TEST_F(DiscoverProject, HomeAsTheRepositorysCorvandelFolderIsNotAProjectFile) {
  // With this home, .corvandel/config.toml is the user file, so it must not be listed a second
  // time as a project file.
  EXPECT_EQ(discover_project(repo / ".corvandel", repo),
            std::vector<fs::path>{repo / "corvandel.toml"});
  // Also when the home is named through a link.
  fs::create_directory_symlink(repo / ".corvandel", dir / "home-link");
  EXPECT_EQ(discover_project(dir / "home-link", repo),
            std::vector<fs::path>{repo / "corvandel.toml"});
}

}  // namespace
}  // namespace corvandel::config::files
