// Reads of a repository that names a program for everything git can hand
// to one: none runs and the index stays as it was, while plain git runs
// them; what the user asks git to do still runs the repository's filters
// and hooks.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/source_control/read_only.h"
#include "core/base/source_control/source_control.h"
#include "tests/support/git_fixture.h"
#include "tests/support/marker_repo.h"
#include "tests/support/test_support.h"

namespace corvandel::source_control {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::GitRepo;
using corvandel::testing::MarkerRepo;
using corvandel::testing::read_file;
using ::testing::Contains;
using Strings = std::vector<std::string>;

constexpr std::chrono::seconds kLimit(60);

class ReadOnlyGit : public ::testing::Test {
 protected:
  std::string index() const { return read_file(repo_.root() / ".git" / "index"); }

  GitRepo plain_;
  MarkerRepo repo_{plain_.root(), plain_.dir() / "bin"};
};

TEST_F(ReadOnlyGit, NoProgramTheRepositoryNamesRunsAndTheIndexStays) {
  struct Case {
    Strings args;
    Strings plain_runs;  // what plain git runs for it
  };
  const Case cases[] = {
      {{"status", "--porcelain=v2", "-z", "--untracked-files=all"}, {"fsmonitor", "clean", "process"}},
      {{"diff"}, {"driver-diff", "post-index-change"}},
      {{"diff", "--no-ext-diff", "HEAD", "--"}, {"textconv"}},
      {{"log", "-n", "1"}, {"gpg"}},
      {{"show", "HEAD"}, {"gpg"}},
      {{"ls-files", "--modified"}, {"clean"}},
      {{"hash-object", "marked.txt"}, {"clean"}},
  };
  for (const Case& c : cases) {
    const std::string label = c.args.front() + " " + c.args.back();
    util::Command plain = workspace_process::command("git", repo_.root());
    plain.env("GIT_OPTIONAL_LOCKS", "1").args(c.args);
    ASSERT_TRUE(workspace_process::run(std::move(plain), kLimit, kGitOutputCap)) << label;
    const Strings marks = repo_.take_marks();
    for (const std::string& program : c.plain_runs) EXPECT_THAT(marks, Contains(program)) << label;

    repo_.touch();
    const std::string before = index();
    auto read = source_control::read_git("git", repo_.root(), c.args, kLimit, kGitOutputCap);
    ASSERT_TRUE(read) << label << ": " << read.error().full_message();
    EXPECT_EQ(read->code, 0) << label << ": " << read->err;
    EXPECT_EQ(repo_.take_marks(), Strings{}) << label;
    EXPECT_TRUE(index() == before) << label;
  }
}

// A change the user asks for keeps git's own rules: a clean filter that
// stores files elsewhere (as large-file storage does) and the hooks of a
// commit run.
TEST_F(ReadOnlyGit, WhatTheUserAsksRunsTheRepositorysFiltersAndHooks) {
  auto repository = Repository::open(repo_.root());
  ASSERT_TRUE(repository) << repository.error().full_message();
  ASSERT_TRUE(repository->stage("marked.txt", true));
  EXPECT_THAT(repo_.take_marks(), Contains("clean"));
  auto status = repository->status();
  ASSERT_TRUE(status) << status.error().full_message();
  auto committed = repository->commit("marked", status->revision);
  ASSERT_TRUE(committed) << committed.error().full_message();
  const Strings marks = repo_.take_marks();
  EXPECT_THAT(marks, Contains("pre-commit"));
  EXPECT_THAT(marks, Contains("post-commit"));
}

}  // namespace
}  // namespace corvandel::source_control
