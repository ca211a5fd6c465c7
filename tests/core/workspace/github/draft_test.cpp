// Draft pull requests on a real repository whose GitHub remote is served
// from a local bare repository through the fake ssh: the status and push
// checks, the exact gh command line, and the body file that never stays.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "core/base/util/uuid.h"
#include "tests/core/workspace/github/github_fixture.h"

namespace corvandel::github {
namespace {

using namespace testing;
using Args = std::vector<std::string>;

const std::string kCreated =
    "\nCreating draft pull request for feature into main in owner/name\n\nhttps://github.com/owner/name/pull/12\n";

class Draft : public ::testing::Test {
 protected:
  Draft() {
    project_.feature("feature");
    project_.push("feature");
    gh_.answer_with({answer({"pr", "create"}, kCreated)});
  }
  GithubClient client() const { return client_for(project_.root()); }
  std::string revision() const { return client().repository().status().value().revision; }
  Result<std::string> create(const std::string& title = "Add the feature", const std::string& body = "Why.\n",
                             const std::string& base = "main") const {
    GithubClient built = client();
    std::string reviewed = revision();
    ScopedEnv temp("TMPDIR", temporary_.string());
    return built.create_draft(title, body, base, reviewed);
  }
  bool bodies_left() const { return !fs::is_empty(bodies_.path()); }
  std::vector<json> creations() const {
    std::vector<json> found;
    for (const json& call : gh_.calls()) {
      if (call["args"].size() >= 2 && call["args"][1] == "create") found.push_back(call);
    }
    return found;
  }

  // Where the body files go: the temporary folder only while a draft is
  // created, so that the test's own folders stay out of it.
  TempDir bodies_;
  fs::path temporary_ = bodies_.path();
  FakeGh gh_;
  GithubProject project_;
};

TEST_F(Draft, CreatesFromThePushedBranch) {
  auto address = create("  Add the feature ", "Why it matters.\n\n- one\n");
  ASSERT_TRUE(address) << address.error().full_message();
  EXPECT_EQ(*address, "https://github.com/owner/name/pull/12");
  std::vector<json> calls = creations();
  ASSERT_EQ(calls.size(), 1u);
  Args argv = calls[0]["args"].get<Args>();
  ASSERT_EQ(argv.size(), 13u);
  const std::string body_file = argv.back();
  EXPECT_EQ(argv, (Args{"pr", "create", "--repo", "owner/name", "--draft", "--head", "feature", "--base", "main",
                        "--title", "  Add the feature ", "--body-file", body_file}));
  EXPECT_EQ(fs::path(body_file).parent_path(), bodies_.path());
  const std::string name = fs::path(body_file).filename().string();
  EXPECT_TRUE(name.starts_with("corvandel-pr-") && name.ends_with(".md") &&
              util::is_uuid(name.substr(13, name.size() - 16)))
      << name;
  EXPECT_EQ(calls[0]["body"], "Why it matters.\n\n- one\n");
  EXPECT_EQ(calls[0]["bodyMode"], "0o600");
  EXPECT_EQ(calls[0]["cwd"], client().root().string());
  EXPECT_FALSE(bodies_left());
}

TEST_F(Draft, PushCheckRunsLsRemoteForTheBranch) {
  corvandel::testing::RecordingGit git;
  ASSERT_TRUE(create());
  std::vector<Args> calls = git.take_own();
  auto ls_remote = std::find_if(calls.begin(), calls.end(), [](const Args& a) { return a[0] == "ls-remote"; });
  ASSERT_NE(ls_remote, calls.end());
  EXPECT_EQ(*ls_remote, (Args{"ls-remote", "--exit-code", "--heads", "origin", "refs/heads/feature"}));
}

TEST_F(Draft, RefusedBeforeGhRuns) {
  using Run = std::function<Result<std::string>(const GithubClient&, const std::string& revision)>;
  struct Case {
    std::string name;
    std::function<void(const GithubProject&)> arrange;
    Run run;
    std::string message;
  };
  auto nothing = [](const GithubProject&) {};
  auto plain = [](const GithubClient& c, const std::string& revision) {
    return c.create_draft("Fix", "", "main", revision);
  };
  auto base = [](std::string name) {
    return [name](const GithubClient& c, const std::string& revision) {
      return c.create_draft("Fix", "", name, revision);
    };
  };
  const std::vector<Case> cases = {
      {"bad title first", nothing,
       [](const GithubClient& c, const std::string&) { return c.create_draft("", "", "main", "stale"); },
       "Enter a pull request title of at most 256 bytes"},
      {"bad body before the status", nothing,
       [](const GithubClient& c, const std::string&) {
         return c.create_draft("Fix", std::string("a\0b", 3), "main", "stale");
       },
       "Pull request description must be at most 64 KiB"},
      {"status changed since review", nothing,
       [](const GithubClient& c, const std::string&) { return c.create_draft("Fix", "", "main", "0123456789abcdef"); },
       "Repository state changed. Refresh and review the pull request again"},
      {"staged change after review", nothing,
       [](const GithubClient& c, const std::string& revision) {
         corvandel::testing::write_file(c.root() / "staged.txt", "x\n");
         corvandel::testing::git_in(c.root(), {"add", "staged.txt"});
         return c.create_draft("Fix", "", "main", revision);
       },
       "Repository state changed. Refresh and review the pull request again"},
      {"invalid base", nothing, base("-main"), "Enter a valid branch name"},
      {"base git refuses", nothing, base("a..b"), "Command failed (exit 128): fatal: 'a..b' is not a valid branch name"},
      {"branch equal to base", [](const GithubProject& p) { p.repo().git({"checkout", "-q", "main"}); }, plain,
       "Use a committed feature branch different from the base branch"},
      {"detached head", [](const GithubProject& p) { p.repo().git({"checkout", "-q", "--detach"}); }, plain,
       "Use a committed feature branch different from the base branch"},
      {"branch not on the remote", [](const GithubProject& p) { p.feature("unpushed"); }, plain,
       "Command failed (exit 2): no diagnostic output"},
      {"remote branch behind",
       [](const GithubProject& p) {
         p.repo().write("more.txt", "more\n");
         p.repo().git({"add", "-A"});
         p.repo().git({"commit", "-q", "-m", "more"});
       },
       plain, "Push the current branch to this remote before creating its draft pull request"},
  };
  for (const Case& c : cases) {
    GithubProject project;
    project.feature("feature");
    project.push("feature");
    c.arrange(project);
    GithubClient client = client_for(project.root());
    std::string reviewed = client.repository().status().value().revision;
    ScopedEnv temp("TMPDIR", bodies_.path().string());
    auto result = c.run(client, reviewed);
    ASSERT_FALSE(result) << c.name << " gave " << *result;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
  EXPECT_TRUE(creations().empty());
  EXPECT_FALSE(bodies_left());
}

TEST_F(Draft, BodyFileRemovedWhateverGhDoes) {
  struct Case {
    std::string name;
    json answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no address", answer({"pr", "create"}, "Creating draft pull request\nhttps://github.com/owner/name/issues/3"),
       "GitHub returned no pull request URL. Refresh the PR list before retrying"},
      {"address of another repository", answer({"pr", "create"}, "https://github.com/owner/other/pull/1"),
       "GitHub returned no pull request URL. Refresh the PR list before retrying"},
      {"gh fails", answer({"pr", "create"}, "", 1, "a pull request for branch \"feature\" already exists\n"),
       "Command failed (exit 1): a pull request for branch \"feature\" already exists"},
  };
  for (const Case& c : cases) {
    gh_.answer_with({c.answer});
    auto address = create();
    ASSERT_FALSE(address) << c.name;
    EXPECT_EQ(address.error().message(), c.message) << c.name;
    EXPECT_FALSE(bodies_left()) << c.name;
  }
  EXPECT_EQ(creations().size(), cases.size());
}

TEST_F(Draft, AddressInGithubsLetterCase) {
  gh_.answer_with({answer({"pr", "create"}, "https://github.com/Owner/Name/pull/5\n")});
  auto address = create();
  ASSERT_TRUE(address) << address.error().full_message();
  EXPECT_EQ(*address, "https://github.com/Owner/Name/pull/5");
}

TEST_F(Draft, BodyFolderNotUtf8) {
  fs::path odd = bodies_.path() / "odd\xff";
  fs::create_directory(odd);
  temporary_ = odd;
  auto address = create();
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error().message(), "Invalid body file path");
  EXPECT_TRUE(fs::is_empty(odd));
  EXPECT_TRUE(creations().empty());
}

}  // namespace
}  // namespace corvandel::github
