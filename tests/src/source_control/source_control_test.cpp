/*
 * Feeds links to open_github_url together with an opener that the test supplies, so no browser
 * starts. A link is either refused with a message, and the opener is not called, or handed to the
 * opener exactly as the caller wrote it. The second test covers links that do not parse and an
 * opener that fails.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/source_control/source_control.h"

namespace corvandel::source_control {
namespace {

TEST(OpenGithubUrl, OpensTheCallersTextOnlyForTheGithubWebHost) {
  const std::string refusal = "Only HTTPS github.com links can be opened here";
  struct Case {
    std::string link;
    std::string answer;  // empty: opened
  };
  // Port 443 is the https default and passes, while 8443 does not. A tab inside the host passes
  // and reaches the opener unchanged. The ";" host gets an error text of its own instead of the
  // refusal.
  const std::vector<Case> cases = {
      {"https://github.com/owner/repo/pull/7", ""},
      {"HTTPS://GitHub.COM/owner/repo", ""},
      {"https://github.com:443/owner", ""},
      {"https://github.com:8443/owner", refusal},
      {"https://gist.github.com/owner", refusal},
      {"https://github.com.example.com/", refusal},
      {"https://github.com./owner", refusal},
      {"http://github.com/owner", refusal},
      {"https://user@github.com/owner", refusal},
      {"https://:token@github.com/owner", refusal},
      {"https://example.com\\@github.com/", refusal},
      {"https://github.com\\@example.com/", refusal},
      {"mailto:someone@github.com", refusal},
      {"https://github.com;.example.com/", "Illegal character in host"},
      {"https://git\thub.com/owner", ""},
  };
  for (const Case& test : cases) {
    std::vector<std::string> opened;
    auto answer = open_github_url(test.link, [&](const std::string& uri) -> Result<void> {
      opened.push_back(uri);
      return {};
    });
    if (test.answer.empty()) {
      EXPECT_TRUE(answer) << test.link << ": " << answer.error();
      EXPECT_EQ(opened, std::vector<std::string>{test.link}) << "passed unchanged";
    } else {
      ASSERT_FALSE(answer) << test.link;
      EXPECT_EQ(answer.error(), test.answer) << test.link;
      EXPECT_TRUE(opened.empty()) << test.link;
    }
  }
}

TEST(OpenGithubUrl, ParserAndOpenerFailures) {
  // Were this opener called, the answer would be the fixed text expected below for a failed
  // opener, not the parser's error.
  auto never = [](const std::string&) -> Result<void> { return fail("must not be called"); };
  auto not_a_url = open_github_url("github.com/owner", never);
  ASSERT_FALSE(not_a_url);
  EXPECT_EQ(not_a_url.error(), external_url::parse_url("github.com/owner").error()) << "no prefix";

  auto broken = open_github_url("https://github.com/owner", [](const std::string&) -> Result<void> {
    return fail("Failed to execute child process");
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Could not open the GitHub link");
}

}  // namespace
}  // namespace corvandel::source_control
