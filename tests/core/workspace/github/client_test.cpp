// Building the client on real repositories, and the gh command lines of
// its questions with what it makes of gh's answers, through the fake gh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/util/json.h"
#include "core/base/util/paths.h"
#include "tests/core/workspace/github/github_fixture.h"

namespace corvandel::github {
namespace {

using namespace testing;
using corvandel::testing::RecordingGit;
using Args = std::vector<std::string>;

const std::string kAuthFilter = R"(.hosts["github.com"] | map({login,state,active}))";
const std::string kSignedIn = R"([{"login":"octo","state":"success","active":true}])";
const std::string kRepository =
    R"({"nameWithOwner":"owner/name","url":"https://github.com/owner/name","description":"",)"
    R"("defaultBranchRef":{"name":"main"},"isPrivate":false,"viewerPermission":"WRITE"})";

TEST(ForProject, BindsTheRemoteToItsRepository) {
  FakeGh gh;
  GitRepo repo;
  repo.git({"remote", "add", "upstream", "https://github.com/Upstream-Org/Tool.git"});
  repo.git({"remote", "add", "origin", "git@github.com:me/tool.git"});
  RecordingGit git;
  GithubClient client = client_for(repo.root(), "upstream");
  EXPECT_EQ(client.target(), "Upstream-Org/Tool");
  EXPECT_EQ(client.remote(), "upstream");
  EXPECT_EQ(client.root(), util::canonical_path(repo.root()));
  EXPECT_EQ(client.gh_path(), gh.program());
  // The remotes and the URL are read beside each other, in either order.
  EXPECT_THAT(git.take_own(), ::testing::IsSupersetOf({Args{"remote"}, Args{"remote", "get-url", "upstream"}}));
}

TEST(ForProject, RemoteMustBeListedExactly) {
  FakeGh gh;
  GitRepo repo;
  repo.git({"remote", "add", "origin", "https://github.com/owner/name.git"});
  for (const std::string remote : {"Origin", "origin ", "upstream", "-origin", "--all", ""}) {
    auto client = GithubClient::for_project(repo.root(), remote);
    ASSERT_FALSE(client) << remote;
    EXPECT_EQ(client.error().message(), "Choose a configured GitHub remote") << remote;
  }
}

TEST(ForProject, OpeningErrorsPassThrough) {
  FakeGh gh;
  TempDir plain;
  auto outside = GithubClient::for_project(plain.path(), "origin");
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().full_message().find("not a git repository"), std::string::npos)
      << outside.error().full_message();
  GitRepo repo;
  fs::create_directories(repo.root() / "sub");
  auto inside = GithubClient::for_project(repo.root() / "sub", "origin");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message(),
            "Open the repository root in a project window to manage its changes: " + repo.root().string());
}

TEST(ForProject, FallbackAddressServesWhenTheRemoteDoesNotRead) {
  FakeGh gh;
  GitRepo repo;
  repo.git({"remote", "add", "origin", "/srv/git/name.git"});
  auto without = GithubClient::for_project(repo.root(), "origin");
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(), "Select an HTTPS or SSH github.com remote");

  auto with = GithubClient::for_project(repo.root(), "origin", "git@github.com:owner/name.git");
  ASSERT_TRUE(with) << with.error().full_message();
  EXPECT_EQ(with->target(), "owner/name");

  // Neither reads: the remote's own complaint is the one the user can act on.
  auto neither = GithubClient::for_project(repo.root(), "origin", "https://gitlab.com/owner/name");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message(), "Select an HTTPS or SSH github.com remote");

  // A remote that reads wins over the fallback.
  repo.git({"remote", "set-url", "origin", "https://github.com/real/one"});
  auto remote_first = GithubClient::for_project(repo.root(), "origin", "git@github.com:owner/name.git");
  ASSERT_TRUE(remote_first);
  EXPECT_EQ(remote_first->target(), "real/one");
}

TEST(ForProject, WithoutGh) {
  GitRepo repo;
  repo.git({"remote", "add", "origin", "https://github.com/owner/name.git"});
  TempDir empty;
  // git is still found at /usr/bin/git; gh is nowhere.
  ScopedEnv path("PATH", empty.path().string());
  ScopedEnv shell("SHELL", std::nullopt);
  if (util::executable("/usr/local/bin/gh") || util::executable("/opt/homebrew/bin/gh")) {
    GTEST_SKIP() << "gh is installed in a fixed folder";
  }
  auto client = GithubClient::for_project(repo.root(), "origin");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "Install GitHub CLI, then sign in with gh auth login");
}

class GhRuns : public ::testing::Test {
 protected:
  GhRuns() { repo_.git({"remote", "add", "origin", "https://github.com/owner/name.git"}); }
  GithubClient client() const { return client_for(repo_.root()); }
  FakeGh gh_;
  GitRepo repo_;
};

TEST_F(GhRuns, CommandLines) {
  gh_.answer_with({answer({"auth"}, kSignedIn), answer({"repo"}, kRepository), answer({"pr", "list"}, "[]"),
                   answer({"issue", "list"}, "[]"), answer({"pr", "view"}, "{}")});
  struct Case {
    std::string name;
    std::function<bool(const GithubClient&)> run;
    std::vector<Args> argv;
  };
  const std::vector<Case> cases = {
      {"connection",
       [](const GithubClient& c) { return c.connection().has_value(); },
       {{"auth", "status", "--active", "--hostname", "github.com", "--json", "hosts", "--jq", kAuthFilter},
        {"repo", "view", "owner/name", "--json",
         "nameWithOwner,url,description,defaultBranchRef,isPrivate,viewerPermission"}}},
      {"pull requests",
       [](const GithubClient& c) { return c.list(GithubList::PullRequests).has_value(); },
       {{"pr", "list", "--repo", "owner/name", "--state", "open", "--limit", "30", "--json",
         "number,title,url,headRefName,baseRefName,isDraft,updatedAt,author"}}},
      {"issues",
       [](const GithubClient& c) { return c.list(GithubList::Issues).has_value(); },
       {{"issue", "list", "--repo", "owner/name", "--state", "open", "--limit", "30", "--json",
         "number,title,url,updatedAt,author,labels"}}},
      {"one pull request",
       [](const GithubClient& c) { return c.pull_request(18446744073709551615u).has_value(); },
       {{"pr", "view", "18446744073709551615", "--repo", "owner/name", "--json",
         "number,title,body,url,headRefName,baseRefName,isDraft,reviewDecision,mergeStateStatus,"
         "statusCheckRollup"}}},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    EXPECT_TRUE(c.run(client())) << c.name;
    std::vector<json> calls = gh_.calls();
    std::vector<Args> argv;
    for (std::size_t i = seen; i < calls.size(); ++i) {
      argv.push_back(calls[i]["args"].get<Args>());
      EXPECT_EQ(calls[i]["cwd"], client().root().string()) << c.name;
    }
    seen = calls.size();
    EXPECT_EQ(argv, c.argv) << c.name;
  }
}

TEST_F(GhRuns, ConnectionAndListsGiveGhsAnswers) {
  gh_.answer_with({answer({"auth"}, R"([{"login":"old","state":"success","active":false},)"
                                    R"({"login":"octo","state":"success","active":true}])" "\n"),
                   answer({"repo"}, kRepository), answer({"pr", "list"}, R"([{"number":3,"title":"Fix","extra":[1]}])"),
                   answer({"pr", "view"}, R"({"number":3,"body":"Text","statusCheckRollup":[]})")});
  auto connection = client().connection();
  ASSERT_TRUE(connection) << connection.error().full_message();
  EXPECT_EQ(*connection, (GithubRepository{"owner/name", "https://github.com/owner/name", "", "main", false, "WRITE",
                                           "octo"}));
  auto pulls = client().list(GithubList::PullRequests);
  ASSERT_TRUE(pulls);
  EXPECT_EQ(*pulls, json::parse(R"([{"number":3,"title":"Fix","extra":[1]}])"));
  auto pull = client().pull_request(3);
  ASSERT_TRUE(pull);
  EXPECT_EQ(*pull, json::parse(R"({"number":3,"body":"Text","statusCheckRollup":[]})"));
}

TEST_F(GhRuns, MalformedOrFailingAnswers) {
  const std::string auth_message =
      "GitHub authentication could not be verified. Check your network and gh auth status; use gh auth login to sign "
      "in, then refresh";
  struct Case {
    std::string name;
    std::vector<json> answers;
    std::function<Result<json>(const GithubClient&)> run;
    std::string message;  // the outermost one, or how it begins; empty: the JSON reader's own
  };
  auto connection = [](const GithubClient& c) -> Result<json> {
    return TRY(c.connection()).name;
  };
  auto pulls = [](const GithubClient& c) { return c.list(GithubList::PullRequests); };
  auto pull = [](const GithubClient& c) { return c.pull_request(7); };
  const std::vector<Case> cases = {
      {"list is no JSON", {answer({"pr"}, "Welcome to GitHub CLI!")}, pulls, ""},
      {"list cut short", {answer({"pr"}, R"([{"number":1)")}, pulls, ""},
      {"list with a repeated key", {answer({"pr"}, R"([{"number":1,"number":2}])")}, pulls, ""},
      {"list is an object", {answer({"pr"}, R"({"number":1})")}, pulls,
       "GitHub CLI returned unexpected list; update gh, then refresh"},
      {"pull request is a list", {answer({"pr"}, "[]")}, pull,
       "GitHub CLI returned unexpected pull request details; update gh, then refresh"},
      {"sign-in answer is no list", {answer({"auth"}, "{}")}, connection, auth_message},
      {"signed out", {answer({"auth"}, "null")}, connection, auth_message},
      {"sign-in answer is no JSON", {answer({"auth"}, "octo")}, connection, ""},
      {"repository answer is no object", {answer({"auth"}, kSignedIn), answer({"repo"}, "[]")},
       connection, "GitHub CLI returned unexpected repository details; update gh, then refresh"},
      {"gh fails with a secret in its message",
       {answer({"pr"}, "", 1, "HTTP 401: Bad credentials (token ghp_0123456789abcdefghijABCDEFGHIJ012345)\n")},
       pulls, "Command failed (exit 1): HTTP 401: Bad credentials (token "},
      {"gh fails without a word", {answer({"pr"}, "", 4)}, pulls, "Command failed (exit 4): no diagnostic output"},
      {"gh fails at sign-in", {answer({"auth"}, "", 1, "You are not logged into any GitHub hosts.")},
       connection, "Command failed (exit 1): You are not logged into any GitHub hosts."},
  };
  for (const Case& c : cases) {
    gh_.answer_with(c.answers);
    auto result = c.run(client());
    ASSERT_FALSE(result) << c.name << " gave " << result->dump();
    std::string expected = c.message;
    if (expected.empty()) expected = util::parse_strict(c.answers.back()["stdout"].get<std::string>()).error().message();
    EXPECT_EQ(result.error().message().substr(0, expected.size()), expected) << c.name;
    EXPECT_EQ(result.error().full_message().find("ghp_0123456789"), std::string::npos) << c.name;
  }
}

TEST_F(GhRuns, PullRequestZeroRunsNothing) {
  auto pull = client().pull_request(0);
  ASSERT_FALSE(pull);
  EXPECT_EQ(pull.error().message(), "Choose a pull request");
  EXPECT_TRUE(gh_.calls().empty());
}

}  // namespace
}  // namespace corvandel::github
