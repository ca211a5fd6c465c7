// Which remote URLs name a GitHub repository, and which one, case by case.
#include <gtest/gtest.h>

#include "core/workspace/github/github.h"

namespace corvandel::github {
namespace {

TEST(TargetFromUrl, AcceptedRemotes) {
  struct Case {
    std::string url;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"git@github.com:owner/name.git", "owner/name"},
      {"https://github.com/owner/name.git/", "owner/name"},
      {"https://github.com/owner/name", "owner/name"},
      {"https://github.com/owner/name.git.git", "owner/name"},
      {"https://github.com//owner/name//", "owner/name"},
      {"ssh://git@github.com:22/owner/name.git", "owner/name"},
      {"ssh://git@github.com/owner/name.git", "owner/name"},
      {"https://x-access-token:secret@github.com/owner/name.git", "owner/name"},
      {"HTTPS://GitHub.COM/Owner/Repo.Name", "Owner/Repo.Name"},
      {"https://github.com/my-org_1/repo.js", "my-org_1/repo.js"},
      {"https://github.com/owner/x/../name", "owner/name"},
      {"https://github.com/owner/./name", "owner/name"},
      {"https://github.com/owner/x/%2E%2e/name", "owner/name"},
      {"https:github.com/owner/name", "owner/name"},
      {"https://github.com\\owner\\name", "owner/name"},
      {"  https://github.com/owner/name\n", "owner/name"},
  };
  for (const Case& c : cases) {
    auto target = target_from_url(c.url);
    ASSERT_TRUE(target) << c.url << ": " << target.error().full_message();
    EXPECT_EQ(*target, c.target) << c.url;
  }
}

TEST(TargetFromUrl, RefusedRemotes) {
  struct Case {
    std::string url;
    std::string message;  // the outermost one
    std::string cause;    // the parser's, when it refused
  };
  const std::string unsupported = "This connection supports github.com HTTPS and SSH remotes";
  const std::string unreadable = "Select an HTTPS or SSH github.com remote";
  const std::string invalid = "Invalid GitHub repository remote";
  const std::vector<Case> cases = {
      {"http://github.com/owner/name.git", unsupported, ""},
      {"git://github.com/owner/name.git", unsupported, ""},
      {"https://gitlab.com/owner/name.git", unsupported, ""},
      {"https://api.github.com/owner/name", unsupported, ""},
      {"https://github.com.evil.example/owner/name", unsupported, ""},
      {"https://github.com/owner/name?tab=readme", unsupported, ""},
      {"https://github.com/owner/name#readme", unsupported, ""},
      {"ssh:github.com/owner/name", unsupported, ""},
      {"github.com:owner/name.git", unsupported, ""},
      {"/srv/git/name.git", unreadable, "relative URL without a base"},
      {"../name.git", unreadable, "relative URL without a base"},
      {"deploy@github.com:owner/name.git", unreadable, "relative URL without a base"},
      {"git@GitHub.com:owner/name.git", unreadable, "relative URL without a base"},
      {"", unreadable, "relative URL without a base"},
      {"https://github.com:http/owner/name", unreadable, "invalid port number"},
      {"https://github.com:70000/owner/name", unreadable, "invalid port number"},
      {"https://:443/owner/name", unreadable, "empty host"},
      {"https:///owner/name", unsupported, ""},
      {"https://github.com/owner", invalid, ""},
      {"https://github.com/owner/name/issues", invalid, ""},
      {"https://github.com/owner//name", invalid, ""},
      {"https://github.com/-owner/name", invalid, ""},
      {"https://github.com/owner/-name", invalid, ""},
      {"https://github.com/owner/na%20me", invalid, ""},
      {"https://github.com/owner/na me", invalid, ""},
      {"https://github.com/owner/..git", invalid, ""},
      {"https://github.com/owner/x/..", invalid, ""},
      {"https://github.com/.git", invalid, ""},
      {"https://github.com/", invalid, ""},
  };
  for (const Case& c : cases) {
    auto target = target_from_url(c.url);
    ASSERT_FALSE(target) << c.url << " gave " << *target;
    EXPECT_EQ(target.error().message(), c.message) << c.url;
    if (!c.cause.empty()) {
      EXPECT_EQ(target.error().root_message(), c.cause) << c.url;
    }
  }
}

}  // namespace
}  // namespace corvandel::github
