#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/agents/runner/provider_capability.h"
#include "core/agents/runner/runner.h"
#include "core/agents/runner/runner_internal.h"
#include "tests/support/test_support.h"

namespace corvandel::automations::runner {
namespace {

using model::AgentName;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using Args = std::vector<std::string>;

TEST(ProviderArgs, EveryAgentTakesThePromptLast) {
  const std::string prompt = "-starts with a dash\nand spans lines";
  const std::pair<AgentName, Args> cases[] = {
      {AgentName::Claude, {"-p", "--output-format", "json", "--permission-mode", "acceptEdits"}},
      {AgentName::Codex, {"--ask-for-approval", "never", "exec", "--json", "--sandbox", "workspace-write"}},
      {AgentName::OpenCode, {"run", "--format", "json"}},
      {AgentName::Agy, {"--sandbox", "--mode", "accept-edits", "--output-format", "json", "--print"}},
      {AgentName::Pi, {"--mode", "json", "--print"}},
      {AgentName::Goose, {"run", "--no-session", "-q", "-t"}},
      {AgentName::Copilot, {"--output-format", "json", "-p"}},
      {AgentName::Muse, {"exec", "--json", "--"}},
      {AgentName::Kilo, {"run", "--format", "json", "--"}},
      {AgentName::Kimi, {"--output-format", "stream-json", "--prompt"}},
      {AgentName::Grok, {"--output-format", "json", "-p"}},
      {AgentName::Hermes, {"chat", "-Q", "-q"}},
  };
  for (const auto& [agent, leading] : cases) {
    Args expected = leading;
    expected.push_back(prompt);
    EXPECT_EQ(provider_args(agent, prompt), expected) << model::id(agent);
  }
}

class HermesLaneTest : public ::testing::Test {
 protected:
  void write_lane(const std::string& toml) { corvandel::testing::write_file(home_ / "hermes.toml", toml); }
  provider_capability::CheckedProvider checked(std::optional<std::filesystem::path> home) {
    return {provider_capability::ProviderCapability{}, std::nullopt, std::move(home)};
  }
  TempDir dir_;
  std::filesystem::path home_ = dir_.path();
};

TEST_F(HermesLaneTest, UnattendedHermesGoesOverBatchSsh) {
  write_lane("[ssh]\nhost = \" me@box \"\nremote_command = \"docker exec -it hermes\"\nremote_cwd = \"/srv/a b\"\n");
  auto args = unattended_args(AgentName::Hermes, checked(home_), "it's done");
  ASSERT_TRUE(args) << args.error().full_message();
  EXPECT_EQ(*args, (Args{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "--", "me@box",
                         "cd '/srv/a b' && exec docker exec -i hermes 'chat' '-Q' '-q' 'it'\\''s done'"}));
}

TEST_F(HermesLaneTest, UnattendedHermesNeedsAValidLane) {
  auto no_folder = unattended_args(AgentName::Hermes, checked(std::nullopt), "p");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(), "no Hermes SSH lane configured; run `corvandel hermes ssh --host ...`");

  auto no_file = unattended_args(AgentName::Hermes, checked(home_), "p");
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().message(), "no Hermes SSH lane configured; run `corvandel hermes ssh --host ...`");

  write_lane("[ssh]\nhost = \"-oProxyCommand=x\"\n");
  auto invalid = unattended_args(AgentName::Hermes, checked(home_), "p");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message().starts_with("Hermes SSH lane in hermes.toml is invalid ("));
  EXPECT_TRUE(invalid.error().message().ends_with("); fix it with `corvandel hermes ssh --host ...`"));

  // Other agents never look at the lane.
  auto codex = unattended_args(AgentName::Codex, checked(std::nullopt), "p");
  ASSERT_TRUE(codex);
  EXPECT_EQ(*codex, provider_args(AgentName::Codex, "p"));
}

TEST(ChildCommand, DropsAgentSessionVariablesAndMarksAutomation) {
  ScopedEnv claude("CLAUDECODE", "1");
  ScopedEnv thread("CODEX_THREAD_ID", "t-1");
  ScopedEnv kept("SOME_OTHER", "kept");
  TempDir dir;
  util::Command command = child_command("/bin/sh", dir.path());
  EXPECT_FALSE(command.env_value("CLAUDECODE"));
  EXPECT_FALSE(command.env_value("CODEX_THREAD_ID"));
  EXPECT_EQ(command.env_value("SOME_OTHER"), "kept");
  EXPECT_EQ(command.env_value("CORVANDEL_AUTOMATION"), "1");
  EXPECT_EQ(command.env_value("CORVANDEL_ACTIVE"), "1");
  EXPECT_EQ(command.working_dir(), dir.path());
}

TEST(Scrub, MasksValuesOfSecretLookingVariablesLongerThanFiveBytes) {
  ScopedEnv five("MY_API_KEY", "abcde");
  ScopedEnv six("deploy_token", "qwerty");
  ScopedEnv plain("HARMLESS_NAME", "zxcvbn");
  EXPECT_EQ(scrub("a abcde b qwerty c qwertyqwerty d zxcvbn"),
            "a abcde b [REDACTED] c [REDACTED][REDACTED] d zxcvbn");
}

TEST(Scrub, ReplacesInvalidUtf8AndStillRedactsKnownShapes) {
  EXPECT_EQ(scrub(std::string("ok \xff\xfe end")), "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(scrub("Authorization: Bearer abcdefghijklmnopqrstuvwxyz123456").find("abcdefghijklmnop"),
            std::string::npos);
}

class GitTest : public ::testing::Test {
 protected:
  // A PATH holding only a fake git, and no login shell to search further.
  void fake_git(const std::string& body) {
    corvandel::testing::write_script(bin_ / "git", body);
    path_.emplace("PATH", bin_.string());
  }
  TempDir dir_;
  std::filesystem::path bin_ = dir_ / "bin";
  ScopedEnv shell_{"SHELL", "/bin/sh"};
  std::optional<ScopedEnv> path_;
  std::atomic<bool> cancel_{false};
};

TEST_F(GitTest, RealGitRunsInTheFolder) {
  auto init = git(dir_.path(), {"init", "-q"}, cancel_);
  ASSERT_TRUE(init) << init.error().full_message();
  auto top = git(dir_.path(), {"rev-parse", "--show-toplevel"}, cancel_);
  ASSERT_TRUE(top) << top.error().full_message();
  EXPECT_EQ(top->out, std::filesystem::canonical(dir_.path()).string() + "\n");
  EXPECT_EQ(top->exit_code, 0);
}

TEST_F(GitTest, FailuresNameTheirCause) {
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {"exit 1", "Git could not prepare this run: "},
      {"echo ' fatal: no repo ' >&2; exit 128", "Git could not prepare this run:  fatal: no repo \n"},
  };
  for (const Case& c : cases) {
    fake_git(c.body);
    auto result = git(dir_.path(), {"status"}, cancel_);
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST_F(GitTest, ACancelledCallFails) {
  fake_git("echo $$ > '" + (dir_ / "pid").string() + "'; sleep 30");
  cancel_.store(true);
  auto result = git(dir_.path(), {"fetch"}, cancel_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Worktree preparation was cancelled or exceeded its time limit");
}

TEST_F(GitTest, MissingGit) {
  path_.emplace("PATH", (dir_ / "empty").string());
  auto result = git(dir_.path(), {"status"}, cancel_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Git is not installed");
}

}  // namespace
}  // namespace corvandel::automations::runner
