// The git repository handle: which folders open, and the fixed options and
// limits every git run gets.
#include "core/base/source_control/source_control.h"

#include <gtest/gtest.h>

#include "tests/support/git_fixture.h"

namespace corvandel::source_control {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::GitRepo;

// The empty path and "/" get the same refusal as no choice at all. A subfolder is refused although
// it lies in a valid repository, and the message names the root to open instead.
TEST(Repository, OpensOnlyTheTopLevelOfAWorkingTree) {
  GitRepo repo;
  fs::create_directories(repo.root() / "sub");
  fs::create_directories(repo.dir() / "plain");
  fs::create_directory_symlink(repo.root(), repo.dir() / "link");
  struct Case {
    fs::path folder;
    std::string error;  // "" when it opens
  };
  const std::vector<Case> cases = {
      {"", "Choose a project first"},
      {"/", "Choose a project first"},
      {repo.dir() / "missing", "Project folder is unavailable"},
      {repo.root() / "sub",
       "Open the repository root in a project window to manage its changes: " + repo.root().string()},
      {repo.dir() / "plain", "Command failed (exit 128): fatal: not a git repository"},
      {repo.root(), ""},
      {repo.dir() / "link", ""},
  };
  for (const Case& c : cases) {
    auto opened = Repository::open(c.folder);
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << c.folder << ": " << opened.error().full_message();
      // This holds for "link" as well: opening through the symlink yields the path of the real
      // root, not that of the link.
      EXPECT_EQ(opened->root(), repo.root()) << c.folder;
      EXPECT_TRUE(opened->git_executable().is_absolute());
    } else {
      ASSERT_FALSE(opened) << c.folder;
      // A prefix is enough here, since git may put more words after the part quoted in the table.
      EXPECT_TRUE(opened.error().message().starts_with(c.error)) << c.folder << ": " << opened.error().message();
    }
  }
}

TEST(Repository, RunsGitWithLiteralPathsUnquotedAndWithinItsTimeLimit) {
  GitRepo repo;
  repo.write("naïve.txt", "x");
  // ls-files lists what is in the index, so the file has to be staged before the queries below can
  // find it.
  repo.git({"add", "-A"});
  Repository repository = *Repository::open(repo.root());
  // Unquoted non-ASCII names; "*" is a file name, not a pattern.
  EXPECT_EQ(repository.run_git({"ls-files", "--", "naïve.txt"}, 10)->text(), "naïve.txt");
  // As a pattern this would match naïve.txt, so the empty output shows that the star was taken
  // literally.
  EXPECT_EQ(repository.run_git({"ls-files", "--", "*.txt"}, 10)->text(), "");
  auto failed = repository.run_git({"rev-parse", "--verify", "nowhere"}, 10);
  // A git run that exits non-zero is still a value with a code; checked() turns it into an error.
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->code, 0);
  EXPECT_EQ(std::move(*failed).checked().error().message(),
            "Command failed (exit 128): fatal: Needed a single revision");
  // Git runs an alias starting with "!" as a shell command, so this sleeps 30 seconds against a
  // limit of 1. Running out of time is an error of run_git itself, with no exit code to read.
  auto slow = repository.run_git({"-c", "alias.nap=!sleep 30", "nap"}, 1);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(),
            "Workspace command timed out after 1 seconds. Refresh to inspect its resulting state");
}

}  // namespace
}  // namespace corvandel::source_control
