/*
 * Checks how the PATH of the user's login shell is asked for, cut out of the shell's output and
 * combined with the current PATH. The text steps are tested on literals. login_shell_path is
 * tested end to end by pointing SHELL at small scripts in a temporary directory, so these tests
 * change the environment of the test process while they run.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/setup/diagnostics/diagnostics_internal.h"
#include "core/setup/diagnostics/login_shell.h"
#include "tests/support/test_support.h"

namespace corvandel::diagnostics {
namespace {

using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using Strings = std::vector<std::string>;

// A profile may print anything around the markers. The end marker is looked for after the start
// marker, so a stray one in front does no harm, and a blank or unclosed section gives nullopt, not
// an empty path.
TEST(LoginShellPath, OnlyTheTextBetweenTheMarkersCounts) {
  struct Case {
    std::string output;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"Welcome!\n__CV_PATH_START__/opt/bin:/usr/bin__CV_PATH_END__\nbye\n", "/opt/bin:/usr/bin"},
      {"__CV_PATH_START__  /usr/bin \n__CV_PATH_END__", "/usr/bin"},
      {"__CV_PATH_START____CV_PATH_END__", std::nullopt},
      {"__CV_PATH_START__ \t__CV_PATH_END__", std::nullopt},
      {"__CV_PATH_START__/usr/bin", std::nullopt},
      {"/usr/bin__CV_PATH_END__", std::nullopt},
      {"__CV_PATH_END__x__CV_PATH_START__/a__CV_PATH_END__", "/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_marked_path(c.output), c.path) << c.output;
}

// Entries of the login shell come first, then those of the current PATH not seen yet: `/usr/bin`
// is already there, so only `/bin` is added. Empty entries are dropped, and entries are compared
// as text, so `/a/` and `/a` both stay.
TEST(LoginShellPath, MergeKeepsTheLoginShellsOrderAndEachEntryOnce) {
  EXPECT_EQ(merged_path(std::string("/opt/homebrew/bin:/usr/bin"), "/usr/bin:/bin:/usr/bin"),
            "/opt/homebrew/bin:/usr/bin:/bin");
  EXPECT_EQ(merged_path(std::nullopt, ":/usr/bin::/bin:/usr/bin:"), "/usr/bin:/bin");
  EXPECT_EQ(merged_path(std::string("/a/:/a"), "/a"), "/a/:/a");
  EXPECT_EQ(merged_path(std::nullopt, ""), "");
  EXPECT_EQ(missing_from_current("/opt/homebrew/bin:/usr/bin", "/usr/bin:/bin:/usr/bin"),
            Strings{"/opt/homebrew/bin"});
  EXPECT_EQ(missing_from_current("/x::/y:/x", ""), (Strings{"/x", "/y"}));
}

TEST(LoginShellPath, AsksTheShellNamedBySHELLWithTheBaseEnvironmentOnly) {
  TempDir temp;
  // The script stands in for a shell with a noisy profile. It exits with 3 unless called with -lic
  // and with 4 if the private variable reached it; otherwise it changes PATH and runs the command
  // it was given.
  corvandel::testing::write_script(temp / "shell",
                                   "echo 'profile says hi'\n"
                                   "[ \"$1\" = -lic ] || exit 3\n"
                                   "[ -z \"$LOGIN_SHELL_TEST_PRIVATE\" ] || exit 4\n"
                                   "PATH=/from/profile:$PATH\n"
                                   "eval \"$2\"\n"
                                   "echo trailing line\n");
  ScopedEnv shell("SHELL", (temp / "shell").string());
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv secret("LOGIN_SHELL_TEST_PRIVATE", "hidden");
  EXPECT_EQ(login_shell_path(corvandel::testing::kUnhurried), "/from/profile:/usr/bin:/bin");
}

TEST(LoginShellPath, AShellThatHangsOrIsMissingGivesNothing) {
  TempDir temp;
  corvandel::testing::write_script(temp / "slow", "sleep 3600\n");
  {
    ScopedEnv shell("SHELL", (temp / "slow").string());
    EXPECT_EQ(login_shell_path(std::chrono::milliseconds(300)), std::nullopt);
  }
  ScopedEnv shell("SHELL", (temp / "missing").string());
  EXPECT_EQ(login_shell_path(std::chrono::seconds(1)), std::nullopt);
}

TEST(LoginShellPath, WithoutSHELLZshIsAsked) {
  ScopedEnv shell("SHELL", std::nullopt);
  Strings command = login_shell_command();
  // `$PATH` stays unexpanded in this argument; the shell fills it in itself, after its profile has
  // run.
  EXPECT_EQ(command, (Strings{"/bin/zsh", "-lic", "printf '__CV_PATH_START__%s__CV_PATH_END__' \"$PATH\""}));
}

}  // namespace
}  // namespace corvandel::diagnostics
