// The maintenance tools against the fake gh first on PATH: the exact
// requests, the environment gh gets, how its failures read, and list_prs
// over one or the enrolled repositories.
#include "core/automation/mcp_server/maint_tools/github.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/core/workspace/github/github_fixture.h"
#include "tests/support/maintenance_enrollment.h"
#include "tests/support/test_support.h"

namespace corvandel::mcp_server::maint_tools::github {
namespace {

namespace fs = std::filesystem;
using corvandel::github::testing::answer;
using corvandel::github::testing::FakeGh;
using corvandel::testing::enroll;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using nlohmann::json;

const std::vector<std::string> kPrList = {"pr",     "list", "--repo", "acme/widget", "--state", "open", "--limit",
                                          "100", "--json", "number,title,url,headRefName,isDraft"};

json pr(int number, const json& branch, bool draft = false) {
  return {{"number", number},
          {"title", "PR " + std::to_string(number)},
          {"url", "https://github.com/acme/widget/pull/" + std::to_string(number)},
          {"headRefName", branch},
          {"isDraft", draft}};
}

// An answer of raw bytes, written to a file the fake prints.
json raw_answer(const fs::path& file, const std::string& bytes, bool on_stderr, int code) {
  std::ofstream(file, std::ios::binary) << bytes;
  return {{"args", json::array()}, {on_stderr ? "stderrFile" : "stdoutFile", file.string()}, {"code", code}};
}

class MaintGithub : public ::testing::Test {
 protected:
  MaintGithub() { config_.home = home_.path(); }

  ToolContext context() const { return {auth::AuthContext::local_owner({}), config_}; }

  FakeGh gh_;
  TempDir home_;
  TempDir scratch_;
  EngineConfig config_;
};

TEST_F(MaintGithub, GhGetsItsTokensButNotOursAndItsOutputComesBackAsPrinted) {
  const std::string key = "cvk_op_0123456789ab_" + std::string(63, 'f') + "0";
  ScopedEnv mcp("CORVANDEL_MCP_TOKEN", "m");
  ScopedEnv own("CORVANDEL_API_KEY", "k");
  ScopedEnv access("SOME_SETTING", "  " + key + "\n");
  ScopedEnv gh_token("GH_TOKEN", "ghp_kept");
  ScopedEnv github_token("GITHUB_TOKEN", "kept");
  ScopedEnv plain("CORVANDEL_THEME", "dark");
  gh_.answer_with({answer({"api", "user"}, "  {\"login\": \"octo\"}\n\n")});

  auto out = gh(config_, {"api", "user", "--jq", ".login"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "  {\"login\": \"octo\"}\n\n");
  const std::vector<json> calls = gh_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"], json({"api", "user", "--jq", ".login"}));
  const json& env = calls[0]["env"];
  for (const char* gone : {"CORVANDEL_MCP_TOKEN", "CORVANDEL_API_KEY", "SOME_SETTING"}) {
    EXPECT_FALSE(env.contains(gone)) << gone;
  }
  EXPECT_EQ(env.value("GH_TOKEN", ""), "ghp_kept");
  EXPECT_EQ(env.value("GITHUB_TOKEN", ""), "kept");
  EXPECT_EQ(env.value("CORVANDEL_THEME", ""), "dark");
}

TEST_F(MaintGithub, AFailedRunReadsAsTheFirstNonBlankLineOfItsErrorOutput) {
  struct Case {
    std::string err;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"GraphQL: Could not resolve to an issue with the number of 99. (repository.issue)\n", 1,
       "GraphQL: Could not resolve to an issue with the number of 99. (repository.issue)"},
      {"\n \t\n   indented third line \nfourth\n", 1, "   indented third line "},
      {"first\r\nsecond\r\n", 4, "first"},
      {"", 1, "gh failed"},
      {" \n\t\n\n", 2, "gh failed"},
      {std::string(300, 'x') + "\n", 1, std::string(200, 'x')},
      {[] {
         std::string accents;
         for (int i = 0; i < 250; ++i) accents += "\xC3\xA9";
         return accents;
       }(),
       1,
       [] {
         std::string accents;
         for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";
         return accents;
       }()},
      {"bad \xFF byte\n", 1, "bad \xEF\xBF\xBD byte"},
      {"HTTP 401: Bad credentials (Authorization: Bearer ghp_0123456789abcdefghij0123456789abcdef)\n", 1,
       "HTTP 401: Bad credentials (Authorization: [REDACTED]"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    gh_.answer_with({raw_answer(scratch_ / ("err" + std::to_string(i)), c.err, true, c.code)});
    auto out = gh(config_, {"issue", "view", "99"});
    ASSERT_FALSE(out) << i;
    EXPECT_EQ(out.error(), c.message) << i;
  }

  // Exit 0 is success whatever standard error holds.
  gh_.answer_with({answer({}, "done", 0, "warning: something\n")});
  EXPECT_EQ(gh(config_, {"x"}).value_or("failed"), "done");
}

TEST_F(MaintGithub, OutputPastOneMebibyteOnEitherStreamIsRefusedAndExactlyOneIsKept) {
  const std::string full(1048576, 'a');
  const std::string over(2 * 1048576, 'b');
  gh_.answer_with({raw_answer(scratch_ / "full", full, false, 0)});
  auto kept = gh(config_, {"pr", "list"});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->size(), full.size());

  for (bool on_stderr : {false, true}) {
    gh_.answer_with({raw_answer(scratch_ / "over", over, on_stderr, on_stderr ? 1 : 0)});
    auto out = gh(config_, {"pr", "list"});
    ASSERT_FALSE(out) << on_stderr;
    EXPECT_EQ(out.error(), "gh failed: Command output exceeded 1024 KiB; narrow the request");
  }
}

TEST_F(MaintGithub, AGhThatCannotStartOrNeverAnswersSaysSo) {
  EngineConfig missing = config_;
  missing.gh = scratch_ / "no-such-gh";
  auto out = gh(missing, {"pr", "list"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "gh could not start: No such file or directory");

  corvandel::testing::write_file(scratch_ / "not-executable", "#!/bin/sh\n", 0644);
  EngineConfig refused = config_;
  refused.gh = scratch_ / "not-executable";
  out = gh(refused, {"pr", "list"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "gh could not start: Permission denied");

  // A configured path is used as given: the fake under another name.
  EngineConfig named = config_;
  named.gh = gh_.program();
  gh_.answer_with({answer({"auth"}, "ok")});
  EXPECT_EQ(gh(named, {"auth", "status"}).value_or("failed"), "ok");

  json hanging = answer({"pr"}, "late");
  hanging["sleep"] = 600;
  gh_.answer_with({hanging});
  out = detail::gh_within(config_, {"pr", "list"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "gh timed out");
}

TEST_F(MaintGithub, CreateIssueTitlesTheIssueAfterTheBodysFirstLine) {
  const std::string long_line(120, 'L');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Fix the flaky test\nIt fails one run in ten.\n", "Fix the flaky test"},
      {long_line, std::string(80, 'L')},
      {"", "Maintenance task"},
      {"\nbody after an empty first line", ""},
      {"Windows line\r\nmore", "Windows line"},
  };
  for (const auto& [body, title] : cases) {
    gh_.answer_with({answer({"issue", "create"}, "https://github.com/acme/widget/issues/42\n")});
    auto number = create_issue(config_, "acme/widget", "maintenance", body);
    ASSERT_TRUE(number) << number.error();
    EXPECT_EQ(*number, 42u);
    EXPECT_EQ(gh_.argv().back(), (std::vector<std::string>{"issue", "create", "--repo", "acme/widget", "--title",
                                                           title, "--body", body, "--label", "maintenance"}));
  }
}

TEST_F(MaintGithub, CreateIssueTakesTheNumberAtTheEndOfWhatGhPrinted) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"https://github.com/acme/widget/issues/42\n", 42},
      {"  https://github.com/acme/widget/issues/7 \r\n", 7},
      {"1234", 1234},
      {"https://github.com/acme/widget/issues/+9", 9},
      {"https://github.com/acme/widget/issues/18446744073709551615", 18446744073709551615ull},
      {"https://github.com/acme/widget/issues/18446744073709551616", std::nullopt},
      {"https://github.com/acme/widget/issues/new", std::nullopt},
      {"https://github.com/acme/widget/issues/-3", std::nullopt},
      {"https://github.com/acme/widget/issues/", std::nullopt},
      {"Creating issue in acme/widget\n\nhttps://github.com/acme/widget/issues/5 created", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [printed, number] : cases) {
    gh_.answer_with({answer({"issue", "create"}, printed)});
    auto created = create_issue(config_, "acme/widget", "maintenance", "Task");
    if (number) {
      ASSERT_TRUE(created) << printed << ": " << created.error();
      EXPECT_EQ(*created, *number) << printed;
    } else {
      ASSERT_FALSE(created) << printed;
      EXPECT_EQ(created.error(), "gh issue create did not print the issue URL") << printed;
    }
  }

  gh_.answer_with({answer({"issue", "create"}, "", 1, "could not add label: 'maintenance' not found\n")});
  auto refused = create_issue(config_, "acme/widget", "maintenance", "Task");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not add label: 'maintenance' not found");
}

TEST_F(MaintGithub, IssueReadsItsStateInAnyCaseAndTheNamedLabels) {
  struct Case {
    json view;
    bool open;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {{{"state", "OPEN"}, {"labels", {{{"name", "maintenance"}}, {{"name", "bug"}}}}}, true, {"maintenance", "bug"}},
      {{{"state", "open"}, {"labels", json::array()}}, true, {}},
      {{{"state", "CLOSED"}, {"labels", {{{"name", "Maintenance"}}}}}, false, {"Maintenance"}},
      {{{"state", "opened"}}, false, {}},
      {{{"state", 1}, {"labels", "maintenance"}}, false, {}},
      {{{"labels", {{{"id", 3}}, {{"name", 7}}, "bare", {{"name", "kept"}}, nullptr}}}, false, {"kept"}},
      {json::array(), false, {}},
  };
  for (const Case& c : cases) {
    gh_.answer_with({answer({"issue", "view"}, c.view.dump())});
    auto read = issue(config_, "acme/widget", 12);
    ASSERT_TRUE(read) << c.view << ": " << read.error();
    EXPECT_EQ(read->open, c.open) << c.view;
    EXPECT_EQ(read->labels, c.labels) << c.view;
  }
  EXPECT_EQ(gh_.argv().back(),
            (std::vector<std::string>{"issue", "view", "12", "--repo", "acme/widget", "--json", "state,labels"}));

  for (const std::string garbage : {"", "<html>rate limited</html>", "{\"state\": \"OPEN\"} trailing",
                                     "{\"state\":\"OPEN\",\"state\":\"CLOSED\"}"}) {
    gh_.answer_with({answer({"issue", "view"}, garbage)});
    auto read = issue(config_, "acme/widget", 12);
    ASSERT_FALSE(read) << garbage;
    EXPECT_EQ(read.error(), "gh returned something other than JSON");
  }
  gh_.answer_with({answer({"issue", "view"}, "", 1, "GraphQL: Could not resolve to an issue\n")});
  EXPECT_EQ(issue(config_, "acme/widget", 12).error(), "GraphQL: Could not resolve to an issue");
}

TEST_F(MaintGithub, OpenPrsKeepsOnlyOurBranchesInGhsOrder) {
  json partial = {{"number", 9}, {"headRefName", "corvandel/partial"}};
  gh_.answer_with({answer(kPrList, json::array({pr(1, "corvandel/fix-42"), pr(2, "feature/x"), pr(3, "corvandel"),
                                                pr(4, "corvandel/", true), pr(5, "Corvandel/fix"),
                                                pr(6, "xcorvandel/fix"), pr(7, 7), pr(8, nullptr), partial, "bare",
                                                pr(10, "corvandel/issue-10")})
                                         .dump())});
  auto prs = open_prs(config_, "acme/widget");
  ASSERT_TRUE(prs) << prs.error();
  EXPECT_EQ(gh_.argv().back(), kPrList);
  const json expected = json::parse(R"([
    {"branch":"corvandel/fix-42","draft":false,"number":1,"repository":"acme/widget","title":"PR 1",
     "url":"https://github.com/acme/widget/pull/1"},
    {"branch":"corvandel/","draft":true,"number":4,"repository":"acme/widget","title":"PR 4",
     "url":"https://github.com/acme/widget/pull/4"},
    {"branch":"corvandel/partial","draft":null,"number":9,"repository":"acme/widget","title":null,"url":null},
    {"branch":"corvandel/issue-10","draft":false,"number":10,"repository":"acme/widget","title":"PR 10",
     "url":"https://github.com/acme/widget/pull/10"}])");
  EXPECT_EQ(*prs, expected);
  EXPECT_EQ(prs->at(2).dump(),
            R"({"branch":"corvandel/partial","draft":null,"number":9,"repository":"acme/widget","title":null,"url":null})");

  gh_.answer_with({answer(kPrList, R"({"message":"not a list"})")});
  EXPECT_EQ(open_prs(config_, "acme/widget").value(), json::array());
  gh_.answer_with({answer(kPrList, "[{\"number\": 1,")});
  EXPECT_EQ(open_prs(config_, "acme/widget").error(), "gh returned something other than JSON");
}

class MaintListPrs : public MaintGithub {
 protected:
  json answer_for(const std::string& repository, const json& prs) const {
    return answer({"pr", "list", "--repo", repository}, prs.dump());
  }

  json call(const json& arguments) const {
    auto answered = list_prs(context(), arguments);
    EXPECT_TRUE(answered) << arguments << ": " << answered.error().message;
    return answered.value_or(json());
  }

  std::vector<std::string> asked() const {
    std::vector<std::string> repositories;
    for (const auto& argv : gh_.argv()) repositories.push_back(argv.at(3));
    return repositories;
  }
};

TEST_F(MaintListPrs, AsksTheFirstTenEnrolledRepositoriesInNameOrderAndReportsEachFailure) {
  std::vector<json> answers;
  for (int i = 12; i >= 1; --i) {
    const std::string name = "acme/r" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    enroll(home_.path(), name, static_cast<std::uint64_t>(i));
    if (i != 3) answers.push_back(answer_for(name, json::array({pr(i, "corvandel/issue-" + std::to_string(i))})));
  }
  answers.push_back(answer({"pr", "list", "--repo", "acme/r03"}, "", 1, "HTTP 404: Not Found\n"));
  gh_.answer_with(answers);

  const json listed = call(json::object());
  std::vector<std::string> expected_asked;
  for (int i = 1; i <= 10; ++i) expected_asked.push_back("acme/r" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  EXPECT_EQ(asked(), expected_asked);
  ASSERT_EQ(listed["prs"].size(), 9u);
  EXPECT_EQ(listed["prs"][0]["repository"], "acme/r01");
  EXPECT_EQ(listed["prs"][2]["repository"], "acme/r04");
  EXPECT_EQ(listed["errors"], json::parse(R"([{"error":"HTTP 404: Not Found","repository":"acme/r03"}])"));
  EXPECT_TRUE(listed.dump().starts_with(R"({"errors":[{"error":"HTTP 404: Not Found","repository":"acme/r03"}],"prs":[)"));
}

TEST_F(MaintListPrs, TheLimitCountsPullRequestsAcrossRepositories) {
  json many = json::array();
  for (int i = 1; i <= 150; ++i) many.push_back(pr(i, "corvandel/issue-" + std::to_string(i)));
  gh_.answer_with({answer_for("acme/widget", many)});
  const std::vector<std::pair<json, std::size_t>> cases = {
      {json::object(), 20},       {{{"limit", 0}}, 1},       {{{"limit", 1}}, 1},      {{{"limit", 100}}, 100},
      {{{"limit", 500}}, 100},    {{{"limit", -5}}, 20},     {{{"limit", "7"}}, 20},   {{{"limit", 7.5}}, 20},
      {{{"limit", 33}}, 33},
  };
  for (const auto& [limit, count] : cases) {
    json arguments = limit;
    arguments["repo"] = "acme/widget";
    const json listed = call(arguments);
    ASSERT_EQ(listed["prs"].size(), count) << limit;
    EXPECT_EQ(listed["prs"][0]["number"], 1) << limit;
    EXPECT_EQ(listed["errors"], json::array());
  }
}

TEST_F(MaintListPrs, ANamedRepositoryIsAskedInItsEnrolledSpellingAndMustBeANonEmptyText) {
  enroll(home_.path(), "acme/widget");
  gh_.answer_with({answer_for("acme/widget", json::array({pr(1, "corvandel/issue-1")})),
                   answer_for("Other/Thing", json::array())});
  EXPECT_EQ(call({{"repo", "ACME/Widget"}})["prs"].size(), 1u);
  EXPECT_EQ(call({{"repo", "Other/Thing"}, {"limit", 3}}), json::parse(R"({"errors":[],"prs":[]})"));
  EXPECT_EQ(asked(), (std::vector<std::string>{"acme/widget", "Other/Thing"}));

  for (const json& bad : {json(""), json(7), json(nullptr), json::array({"acme/widget"})}) {
    auto refused = list_prs(context(), {{"repo", bad}});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidParams);
    EXPECT_EQ(refused.error().message, "repo is required");
  }
  EXPECT_EQ(gh_.calls().size(), 2u);

  // Arguments that are not an object have no keys: the enrolled list.
  EXPECT_EQ(call(json::array({"repo"}))["prs"].size(), 1u);
}

TEST_F(MaintListPrs, AHomeWithoutEnrollmentsAsksNobody) {
  EXPECT_EQ(call(json::object()).dump(), R"({"errors":[],"prs":[]})");
  EXPECT_TRUE(gh_.calls().empty());
  EXPECT_FALSE(fs::exists(home_ / "maintenance"));
}

}  // namespace
}  // namespace corvandel::mcp_server::maint_tools::github
