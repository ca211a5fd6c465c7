/*
 * Checks that the login shell's PATH entries are put before the process's own, and that a failing
 * shell leaves the process its own entries, with repeats and empty ones dropped.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "src/entry/desktop.h"
#include "tests/support/test_support.h"

namespace corvandel::entry {
namespace {

using corvandel::testing::ScopedEnv;

TEST(LoginShellPathAtStart, TheProcessTakesTheMergedPathAndKeepsItsOwnWhenTheShellFails) {
  corvandel::testing::TempDir temp;
  corvandel::testing::write_script(temp / "shell", "PATH=/from/profile:/usr/bin\neval \"$2\"\n");
  corvandel::testing::write_script(temp / "broken", "exit 1\n");
  ScopedEnv path("PATH", "/usr/bin:/bin:/usr/bin");
  {
    ScopedEnv shell("SHELL", (temp / "shell").string());
    adopt_login_shell_path();
    // `/usr/bin` is in both lists and stays once, at the shell's position; `/bin` is added from
    // the process.
    EXPECT_STREQ(std::getenv("PATH"), "/from/profile:/usr/bin:/bin");
  }
  ::setenv("PATH", "/usr/bin::/bin:/usr/bin", 1);
  ScopedEnv shell("SHELL", (temp / "broken").string());
  adopt_login_shell_path();
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin");
}

}  // namespace
}  // namespace corvandel::entry
