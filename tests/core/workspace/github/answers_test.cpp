// What the client makes of gh's answers and of a draft's title and body,
// case by case, without running anything.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/base/util/json.h"
#include "core/workspace/github/internal.h"

namespace corvandel::github {
namespace {

using nlohmann::json;
using namespace std::string_literals;

const std::string kAuthMessage =
    "GitHub authentication could not be verified. Check your network and gh auth status; use gh auth login to sign in, "
    "then refresh";

TEST(ReadAccount, FirstActiveSignedInAccount) {
  struct Case {
    std::string name;
    json accounts;
    std::optional<std::string> login;  // none: refused
  };
  const std::vector<Case> cases = {
      {"one account", json::parse(R"([{"login":"octo","state":"success","active":true}])"), "octo"},
      {"the active one of several",
       json::parse(R"([{"login":"a","state":"success","active":false},{"login":"b","state":"success","active":true},
                       {"login":"c","state":"success","active":true}])"),
       "b"},
      {"a failed active account is skipped",
       json::parse(R"([{"login":"a","state":"error","active":true},{"login":"b","state":"success","active":true}])"),
       "b"},
      {"active as text is no flag", json::parse(R"([{"login":"a","state":"success","active":"true"}])"), std::nullopt},
      {"no active account", json::parse(R"([{"login":"a","state":"success","active":false}])"), std::nullopt},
      {"the qualifying account has no login",
       json::parse(R"([{"login":null,"state":"success","active":true},{"login":"b","state":"success","active":true}])"),
       std::nullopt},
      {"empty list", json::array(), std::nullopt},
      {"not a list", json::parse(R"({"login":"a","state":"success","active":true})"), std::nullopt},
      {"null for an unknown host", json(nullptr), std::nullopt},
      {"elements of other kinds", json::parse(R"([1,"a",null])"), std::nullopt},
  };
  for (const Case& c : cases) {
    auto login = detail::read_account(c.accounts);
    if (c.login) {
      ASSERT_TRUE(login) << c.name << ": " << login.error().message();
      EXPECT_EQ(*login, *c.login) << c.name;
    } else {
      ASSERT_FALSE(login) << c.name;
      EXPECT_EQ(login.error().message(), kAuthMessage) << c.name;
    }
  }
}

TEST(ReadRepository, FieldsWithTheirDefaults) {
  json full = json::parse(R"({"nameWithOwner":"Owner/Name","url":"https://github.com/Owner/Name",
      "description":"A tool","defaultBranchRef":{"name":"main"},"isPrivate":true,"viewerPermission":"ADMIN"})");
  auto repository = detail::read_repository(full, "octo");
  ASSERT_TRUE(repository);
  EXPECT_EQ(*repository, (GithubRepository{"Owner/Name", "https://github.com/Owner/Name", "A tool", "main", true,
                                           "ADMIN", "octo"}));
  nlohmann::ordered_json written = *repository;
  EXPECT_EQ(util::to_compact(written),
            R"({"name":"Owner/Name","url":"https://github.com/Owner/Name","description":"A tool",)"
            R"("defaultBranch":"main","private":true,"permission":"ADMIN","account":"octo"})");

  json sparse = json::parse(R"({"description":null,"defaultBranchRef":null,"isPrivate":"yes","url":7})");
  auto defaults = detail::read_repository(sparse, "octo");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, (GithubRepository{"", "", "", "", false, "", "octo"}));
}

TEST(ReadRepository, AnswerThatIsNoObjectIsRefused) {
  for (const json& view : {json::array(), json("Owner/Name"), json(nullptr)}) {
    auto repository = detail::read_repository(view, "octo");
    ASSERT_FALSE(repository) << view.dump();
    EXPECT_EQ(repository.error().message(), "GitHub CLI returned unexpected repository details; update gh, then refresh");
  }
}

TEST(ReadGithubList, TheTwoNamesOnly) {
  EXPECT_EQ(read_github_list(json("pullRequests")).value(), GithubList::PullRequests);
  EXPECT_EQ(read_github_list(json("issues")).value(), GithubList::Issues);
  for (const json& value : {json("PullRequests"), json("pulls"), json("")}) {
    auto kind = read_github_list(value);
    ASSERT_FALSE(kind);
    EXPECT_EQ(kind.error().message(),
              "unknown variant `" + value.get<std::string>() + "`, expected `pullRequests` or `issues`");
  }
  auto number = read_github_list(json(1));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(), "invalid type: integer `1`, expected enum GithubList");
}

TEST(DraftChecks, TitleAndBodyLimits) {
  const std::string title_message = "Enter a pull request title of at most 256 bytes";
  const std::string body_message = "Pull request description must be at most 64 KiB";
  std::string accents;
  for (int i = 0; i < 128; ++i) accents += "\xc3\xa9";
  struct Case {
    std::string name;
    std::string title;
    std::string body;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"title of 256 bytes", std::string(256, 't'), "", ""},
      {"title of 256 bytes in two-byte letters", accents, "", ""},
      {"title of 258 bytes in two-byte letters", accents + "\xc3\xa9", "", title_message},
      {"title of 257 bytes", std::string(257, 't'), "", title_message},
      {"empty title", "", "", title_message},
      {"title of blanks", "  \xe3\x80\x80 ", "", title_message},
      {"title with a tab", "Fix\tit", "", title_message},
      {"title with a line break", "Fix\nit", "", title_message},
      {"title with a C1 control", "Fix \xc2\x85 it", "", title_message},
      {"title with DEL", "Fix \x7f", "", title_message},
      {"title keeps its blanks", " Fix it ", "", ""},
      {"body of 64 KiB", "Fix", std::string(65536, 'b'), ""},
      {"body one byte over", "Fix", std::string(65537, 'b'), body_message},
      {"body with NUL", "Fix", "line\0more"s, body_message},
      {"body with tabs and lines", "Fix", "a\tb\r\nc", ""},
      {"bad title before bad body", "", std::string(65537, 'b'), title_message},
  };
  for (const Case& c : cases) {
    Result<void> checked = detail::check_title(c.title);
    if (checked) checked = detail::check_body(c.body);
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message(), c.message) << c.name;
    }
  }
}

TEST(PullRequestAddress, FirstAddressLineOfTheTarget) {
  struct Case {
    std::string name;
    std::string output;
    std::optional<std::string> address;
  };
  const std::vector<Case> cases = {
      {"progress then the address",
       "Creating draft pull request for feature into main in owner/name\n\nhttps://github.com/owner/name/pull/12",
       "https://github.com/owner/name/pull/12"},
      {"trailing text stays on the line", "https://github.com/owner/name/pull/12 (draft)\n",
       "https://github.com/owner/name/pull/12 (draft)"},
      {"GitHub's own letter case", "https://github.com/Owner/Name/pull/3", "https://github.com/Owner/Name/pull/3"},
      {"first of two", "https://github.com/owner/name/pull/1\nhttps://github.com/owner/name/pull/2",
       "https://github.com/owner/name/pull/1"},
      {"another repository", "https://github.com/owner/other/pull/1", std::nullopt},
      {"a repository whose name only begins the same", "https://github.com/owner/name2/pull/1", std::nullopt},
      {"address inside a line", "see https://github.com/owner/name/pull/1", std::nullopt},
      {"an issue address", "https://github.com/owner/name/issues/1", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::pull_request_address(c.output, "owner/name"), c.address) << c.name;
}

}  // namespace
}  // namespace corvandel::github
