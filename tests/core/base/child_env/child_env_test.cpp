/*
 * Checks what a child process gets to see of the parent's environment. Variables are set in the
 * real environment, a command is built but not run, and its environment is then read back.
 * Restricting works from an allow list and cuts off inheritance, while scrubbing keeps inheritance
 * and removes secrets by name or by value. The last tests cover the name rules and the key form
 * that such decisions rest on.
 */
#include "core/base/child_env/child_env.h"

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/auth/keys.h"
#include "core/base/child_env/scrub.h"
#include "tests/support/test_support.h"

namespace corvandel::child_env {
namespace {

using corvandel::testing::ScopedEnv;

const std::string kAccessKey =
    "cvk_op_0123456789ab_" + std::string(64, 'f');

// Lists only variables set on the command itself, not inherited ones. After restrict this is the
// child's whole environment, as inheritance is then off.
std::vector<std::string> names_on(const util::Command& command) {
  std::vector<std::string> names;
  for (const auto& [name, value] : command.explicit_env()) names.push_back(name);
  return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Sets each variable for the test's life.
std::vector<std::unique_ptr<ScopedEnv>> set_all(
    const std::vector<std::pair<std::string, std::string>>& vars) {
  // The caller has to keep the returned vector alive, because dropping it ends every scope and
  // restores the old values. The pointers let the vector grow without moving the scopes.
  std::vector<std::unique_ptr<ScopedEnv>> scoped;
  for (const auto& [name, value] : vars) scoped.push_back(std::make_unique<ScopedEnv>(name, value));
  return scoped;
}

// Names match whatever their case but keep the spelling they have in the environment:
// "ssh_auth_sock" in the extra list lets SSH_AUTH_SOCK through under its own name.
TEST(ChildEnvRestrict, BaseListAndExtraNamesIgnoringCaseOnly) {
  auto env = set_all({{"Path", "/p"},
                      {"lang", "C"},
                      {"SSH_AUTH_SOCK", "/sock"},
                      {"OPENAI_API_KEY", "sk"},
                      {"GH_TOKEN", "gh"},
                      {"CORVANDEL_HOME", "/h"},
                      {"SOME_OTHER", "x"}});
  util::Command command("/bin/true");
  // Set before the restriction, this variable is dropped with the rest, so a caller's own
  // additions have to come after restrict.
  command.env("SET_BEFORE", "1");
  restrict(command, {"ssh_auth_sock"});
  auto names = names_on(command);
  EXPECT_TRUE(has(names, "Path"));
  EXPECT_TRUE(has(names, "lang"));
  EXPECT_TRUE(has(names, "SSH_AUTH_SOCK"));
  EXPECT_EQ(command.env_value("SSH_AUTH_SOCK"), "/sock");
  for (const char* refused : {"OPENAI_API_KEY", "GH_TOKEN", "CORVANDEL_HOME", "SOME_OTHER", "SET_BEFORE"}) {
    EXPECT_FALSE(has(names, refused)) << refused;
  }
  EXPECT_FALSE(command.inherits_env());

  // Without the extra name the same variable is left out, which shows that it is not on the base
  // list.
  util::Command plain("/bin/true");
  restrict(plain, {});
  EXPECT_FALSE(has(names_on(plain), "SSH_AUTH_SOCK"));
}

TEST(ChildEnvRestrict, SchedulerAllowList) {
  struct Case {
    const char* name;
    bool allowed;
  };
  // Names starting with CORVANDEL_ pass unless they look like secrets, in which KEYRING counts
  // too. OPENAI_API_KEY and GH_TOKEN pass although they hold secrets, so this list is wider than
  // the one restrict uses.
  const Case cases[] = {
      {"HOME", true},
      {"GH_TOKEN", true},
      {"github_enterprise_token", true},
      {"SSH_AUTH_SOCK", true},
      {"OPENAI_API_KEY", true},
      {"AWS_PROFILE", true},
      {"CORVANDEL_HOME", true},
      {"corvandel_log", true},
      {"CORVANDEL_MCP_TOKEN", false},
      {"CORVANDEL_SIGNING_KEY", false},
      {"CORVANDEL_KEYRING_PATH", false},
      {"CORVANDEL_DB_PASSWORD", false},
      {"DATABASE_URL", false},
      {"UNRELATED", false},
  };
  std::vector<std::pair<std::string, std::string>> vars;
  for (const auto& c : cases) vars.emplace_back(c.name, "v");
  auto env = set_all(vars);
  util::Command command("/bin/true");
  restrict_scheduler(command);
  auto names = names_on(command);
  for (const auto& c : cases) EXPECT_EQ(has(names, c.name), c.allowed) << c.name;
}

// Each level removes what the lower ones remove and adds more, so one number per variable
// describes all four levels.
TEST(ChildEnvScrub, LevelsBlockCumulatively) {
  struct Case {
    std::string name;
    std::string value;
    int first_blocking_level;  // 4: never blocked
  };
  // A value that is an access key is removed at every level whatever its name, even with white
  // space around it. ALMOST_KEY has one digit too many, so its value does not count, and a bare
  // _KEY ending is not enough either.
  const std::vector<Case> cases = {
      {"CORVANDEL_MCP_TOKEN", "t", 0},
      {"PLAIN_VALUE_KEY_A", kAccessKey, 0},
      {"PLAIN_VALUE_KEY_B", "  " + kAccessKey + "\n", 0},
      {"CORVANDEL_API_KEY", "k", 1},
      {"CORVANDEL_HOME", "/h", 4},
      {"GITHUB_TOKEN", "g", 2},
      {"GH_TOKEN", "g", 2},
      {"OPENAI_API_KEY", "sk", 3},
      {"DB_PASSWD", "p", 3},
      {"SENTRY_DSN", "d", 3},
      {"HOME_LIKE", "/x", 4},
      {"ALMOST_KEY", kAccessKey + "0", 4},
  };
  std::vector<std::pair<std::string, std::string>> vars;
  for (const auto& c : cases) vars.emplace_back(c.name, c.value);
  auto env = set_all(vars);
  for (int level = 0; level <= 3; ++level) {
    util::Command command("/bin/true");
    scrub(command, static_cast<ScrubLevel>(level));
    for (const auto& c : cases) {
      const bool removed = !command.env_value(c.name).has_value();
      // GITHUB_TOKEN has 2 here, so it must survive levels 0 and 1 and be gone at 2 and 3. A 4
      // lies beyond the last level and is never reached.
      EXPECT_EQ(removed, level >= c.first_blocking_level) << c.name << " at level " << level;
    }
  }
}

// Scrubbing acts on what would be inherited. The names are unset in the parent first, so they
// exist only as values deliberately given to this child, and those must stay.
TEST(ChildEnvScrub, KeepsVariablesSetOnlyOnTheCommand) {
  ScopedEnv unset_token("GITHUB_TOKEN", std::nullopt);
  ScopedEnv unset_mcp("CORVANDEL_MCP_TOKEN", std::nullopt);
  util::Command command("/bin/true");
  command.env("GITHUB_TOKEN", "for-the-child").env("CORVANDEL_MCP_TOKEN", "for-the-child");
  scrub(command, ScrubLevel::AllSecrets);
  EXPECT_EQ(command.env_value("GITHUB_TOKEN"), "for-the-child");
  EXPECT_EQ(command.env_value("CORVANDEL_MCP_TOKEN"), "for-the-child");
}

// The byte 0xff is not valid UTF-8, so the name is judged with that byte replaced. Removal has to
// use the original bytes, or the real variable would stay. The other variable keeps its odd value
// unchanged.
TEST(ChildEnvScrub, NonUtf8NamesAreJudgedInReplacedFormAndRemovedByTheirBytes) {
  const std::string own_secret = "CORVANDEL_\xff_KEY";
  const std::string other = "OTHER_\xff";
  ASSERT_EQ(::setenv(own_secret.c_str(), "v", 1), 0);
  ASSERT_EQ(::setenv(other.c_str(), "\xff", 1), 0);
  util::Command command("/bin/true");
  scrub(command, ScrubLevel::CorvandelSecrets);
  EXPECT_FALSE(command.env_value(own_secret).has_value());
  EXPECT_EQ(command.env_value(other), "\xff");
  ::unsetenv(own_secret.c_str());
  ::unsetenv(other.c_str());
}

TEST(ChildEnvNames, SecretDetection) {
  EXPECT_TRUE(looks_secret("github_token"));
  EXPECT_TRUE(looks_secret("MY_APIKEY"));
  EXPECT_TRUE(looks_secret("SSH_PRIVATE_KEY"));
  // KEY inside a longer word does not make a name secret, so matching on a plain substring would
  // be too broad.
  EXPECT_FALSE(looks_secret("KEYBOARD_LAYOUT"));
  EXPECT_FALSE(looks_secret("HOME"));

  EXPECT_TRUE(is_corvandel_secret("corvandel_key"));
  EXPECT_TRUE(is_corvandel_secret("CORVANDEL_RELAY_SECRET"));
  // The prefix alone is no secret, and in the last case below the prefix has to stand at the very
  // start of the name.
  EXPECT_FALSE(is_corvandel_secret("CORVANDEL_"));
  EXPECT_FALSE(is_corvandel_secret("CORVANDEL_LOG"));
  EXPECT_FALSE(is_corvandel_secret("MY_CORVANDEL_KEY"));
}

TEST(ChildEnvAccessKey, ParsesOnlyTheWholeKeyForm) {
  const std::string id = "0123456789ab";
  const std::string secret(64, 'a');
  auto parsed = auth::keys::parse("cvk_tn_" + id + "_" + secret);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, "tn");
  EXPECT_EQ(parsed->public_id, id);
  EXPECT_EQ(parsed->secret, secret);
  EXPECT_TRUE(auth::keys::parse("cvk_mc_" + id + "_" + secret));

  // Each text after the empty one breaks one rule, such as a secret of 63 or 65 digits instead of
  // 64. Surrounding white space is refused here, so scrub has to trim a value before it can
  // recognise a padded key.
  const std::vector<std::string> rejected = {
      "",
      "cvk_xx_" + id + "_" + secret,
      "cvk_OP_" + id + "_" + secret,
      "cvk_op_" + std::string("0123456789AB") + "_" + secret,
      "cvk_op_" + id + "_" + std::string(63, 'a'),
      "cvk_op_" + id + "_" + std::string(65, 'a'),
      "cvk_op_" + id + "-" + secret,
      " cvk_op_" + id + "_" + secret,
      "cvk_op_" + id + "_" + secret + "\n",
      "cvk_op_" + id + "_" + std::string(63, 'a') + "g",
  };
  for (const auto& text : rejected) EXPECT_FALSE(auth::keys::parse(text)) << text;
}

}  // namespace
}  // namespace corvandel::child_env
