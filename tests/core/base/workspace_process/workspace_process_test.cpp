#include "core/base/workspace_process/workspace_process.h"

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace corvandel::workspace_process {
namespace {

using namespace std::chrono_literals;
using testing::kUnhurried;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;

constexpr size_t kMiB = 1 << 20;

util::Command shell(const std::filesystem::path& folder, const std::string& script) {
  util::Command cmd = command("/bin/sh", folder);
  cmd.arg("-c").arg(script);
  return cmd;
}

std::map<std::string, std::string> parse_env(const std::string& text) {
  std::map<std::string, std::string> vars;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

TEST(WorkspaceProcessEnv, DropsGitAndGhSteeringVariablesAndSetsTheFixedOnes) {
  TempDir dir;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const char* name : {"GIT_DIR", "GIT_AUTHOR_NAME", "GIT_PAGER", "GH_DEBUG", "GH_DEBUG_API",
                           "GH_REPO", "GH_HOST", "GH_FORCE_TTY", "GH_BROWSER", "GH_TOKEN",
                           "SSH_AUTH_SOCK", "GH_CONFIG_DIR", "git_dir", "LC_ALL"}) {
    env.push_back(std::make_unique<ScopedEnv>(name, "inherited"));
  }
  auto output = run(shell(dir.path(), "env"), kUnhurried, kMiB);
  ASSERT_TRUE(output) << output.error().full_message();
  auto vars = parse_env(output->out);
  for (const char* gone : {"GIT_DIR", "GIT_AUTHOR_NAME", "GH_DEBUG", "GH_DEBUG_API", "GH_REPO",
                           "GH_HOST", "GH_FORCE_TTY", "GH_BROWSER"}) {
    EXPECT_EQ(vars.count(gone), 0u) << gone;
  }
  for (const char* kept : {"GH_TOKEN", "SSH_AUTH_SOCK", "GH_CONFIG_DIR", "git_dir"}) {
    EXPECT_EQ(vars[kept], "inherited") << kept;
  }
  const std::map<std::string, std::string> fixed = {
      {"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "Never"}, {"GIT_OPTIONAL_LOCKS", "0"},
      {"GIT_PAGER", "cat"},         {"GH_PAGER", "cat"},          {"GH_PROMPT_DISABLED", "1"},
      {"NO_COLOR", "1"},            {"LC_ALL", "C"},              {"PWD", dir.path().string()},
  };
  for (const auto& [name, value] : fixed) EXPECT_EQ(vars[name], value) << name;
}

TEST(WorkspaceProcessEnv, PwdIsTheFolderMadeAbsolute) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  util::Command relative = command("git", "proj");
  std::filesystem::current_path(previous);
  EXPECT_EQ(relative.env_value("PWD"), (dir.path() / "proj").string());
  EXPECT_EQ(relative.working_dir(), std::filesystem::path("proj"));

  util::Command absolute = command("git", "/srv/repo");
  EXPECT_EQ(absolute.env_value("PWD"), "/srv/repo");
  pin_pwd(absolute, "/elsewhere");
  EXPECT_EQ(absolute.env_value("PWD"), "/elsewhere");
}

TEST(WorkspaceProcessRun, ReturnsOutputAndExitCode) {
  TempDir dir;
  auto output = run(shell(dir.path(), "printf 'out\\n'; printf 'err' >&2; exit 3"), kUnhurried, kMiB);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->out, "out\n");
  EXPECT_EQ(output->err, "err");
  EXPECT_EQ(output->code, 3);

  auto killed = run(shell(dir.path(), "kill -9 $$"), kUnhurried, kMiB);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->code, -1);
}

TEST(WorkspaceProcessRun, FailuresCarryTheirMessages) {
  TempDir dir;
  auto missing = run(command((dir / "no-such-program").string(), dir.path()), kUnhurried, kMiB);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Could not start workspace command");
  ASSERT_NE(missing.error().io_error(), nullptr);

  auto kept_open = run(shell(dir.path(), "sleep 5 & echo started"), kUnhurried, kMiB);
  ASSERT_FALSE(kept_open);
  EXPECT_EQ(kept_open.error().full_message(),
            "Command exited but a child process kept its output open; refresh before retrying");

  auto too_long = run(shell(dir.path(), "echo partial; sleep 5"), 1s, kMiB);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().full_message(),
            "Workspace command timed out after 1 seconds. Refresh to inspect its resulting state");

  auto chatty = run(shell(dir.path(), "head -c 2049 /dev/zero"), kUnhurried, 2048);
  ASSERT_FALSE(chatty);
  EXPECT_EQ(chatty.error().full_message(), "Command output exceeded 2 KiB; narrow the request");
}

TEST(WorkspaceProcessOutput, TextTrimsTrailingWhiteSpaceOnly) {
  EXPECT_EQ((ProcessOutput{"abc\n\n", "", 0}.text()), "abc");
  EXPECT_EQ((ProcessOutput{"  abc  ", "", 0}.text()), "  abc");
  EXPECT_EQ((ProcessOutput{"a\xff\n", "", 0}.text()), "a\xEF\xBF\xBD");
  EXPECT_EQ((ProcessOutput{" \n", "", 0}.text()), "");
}

TEST(WorkspaceProcessOutput, CheckedNamesTheExitCodeAndTheDiagnostic) {
  auto ok = ProcessOutput{"data", "warning", 0}.checked();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->out, "data");

  struct Case {
    std::string err;
    int32_t code;
    std::string message;
  };
  const Case cases[] = {
      {"fatal: not a git repository (or any of the parent directories): .git\n", 128,
       "Command failed (exit 128): fatal: not a git repository (or any of the parent directories): .git"},
      {"", 1, "Command failed (exit 1): no diagnostic output"},
      {" \n\t", 2, "Command failed (exit 2): no diagnostic output"},
      {"", -1, "Command failed (exit -1): no diagnostic output"},
  };
  for (const auto& c : cases) {
    auto failed = ProcessOutput{"", c.err, c.code}.checked();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full_message(), c.message);
  }

  auto secret = ProcessOutput{"", "fatal: unable to access 'https://user:s3cretpass@example.com/r.git/'\n", 128}
                    .checked();
  ASSERT_FALSE(secret);
  const std::string message = secret.error().full_message();
  EXPECT_TRUE(message.starts_with("Command failed (exit 128): fatal: unable to access")) << message;
  EXPECT_EQ(message.find("s3cretpass"), std::string::npos) << message;
  EXPECT_NE(message.find("[REDACTED]"), std::string::npos) << message;
}

}  // namespace
}  // namespace corvandel::workspace_process
