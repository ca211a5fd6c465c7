// The repository that holds a folder, as dot and headless chats ask for it.
#include "core/base/source_control/repo_root.h"

#include <gtest/gtest.h>

#include "tests/support/git_fixture.h"

namespace corvandel::dot::global {
namespace {

namespace fs = std::filesystem;

TEST(RepoRoot, IsTheTopLevelOfTheWorkingTreeThatHoldsTheFolder) {
  corvandel::testing::GitRepo repo;
  fs::create_directories(repo.root() / "src" / "deep");
  fs::create_directories(repo.dir() / "plain");
  const std::vector<std::pair<fs::path, std::optional<fs::path>>> cases = {
      {repo.root(), repo.root()},
      {repo.root() / "src" / "deep", repo.root()},
      {repo.dir() / "plain", std::nullopt},
      {repo.dir() / "missing", std::nullopt},
      {repo.root() / "tracked.txt", std::nullopt},
  };
  for (const auto& [folder, root] : cases) EXPECT_EQ(repo_root(folder), root) << folder;
}

}  // namespace
}  // namespace corvandel::dot::global
