#include "src/launcher/login_path.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace corvandel::launcher {
namespace {

using corvandel::testing::ScopedEnv;

const char* mark() { return std::getenv(std::string(kLoginPathMark).c_str()); }

TEST(LoginShellPathAtStart, TheProcessTakesTheMergedPathAndKeepsItsOwnWhenTheShellFails) {
  corvandel::testing::TempDir temp;
  corvandel::testing::write_script(temp / "shell", "PATH=/from/profile:/usr/bin\neval \"$2\"\n");
  corvandel::testing::write_script(temp / "broken", "exit 1\n");
  ScopedEnv path("PATH", "/usr/bin:/bin:/usr/bin");
  ScopedEnv no_mark(std::string(kLoginPathMark), std::nullopt);
  {
    ScopedEnv shell("SHELL", (temp / "shell").string());
    adopt_login_shell_path();
    EXPECT_STREQ(std::getenv("PATH"), "/from/profile:/usr/bin:/bin");
    EXPECT_STREQ(mark(), "1");
  }
  ::unsetenv(std::string(kLoginPathMark).c_str());
  ::setenv("PATH", "/usr/bin::/bin:/usr/bin", 1);
  ScopedEnv shell("SHELL", (temp / "broken").string());
  adopt_login_shell_path();
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin");
  EXPECT_STREQ(mark(), "1");
}

// A worker started by a process that took the PATH already (the daemon, a
// tab's attach bridge) uses the inherited PATH as it is: no second probe.
TEST(LoginShellPathAtStart, AMarkedEnvironmentIsTakenAsItIs) {
  corvandel::testing::TempDir temp;
  corvandel::testing::write_script(temp / "shell", "touch " + (temp / "probed").string() +
                                                       "\nPATH=/from/profile\neval \"$2\"\n");
  ScopedEnv path("PATH", "/inherited::/inherited");
  ScopedEnv marked(std::string(kLoginPathMark), "1");
  ScopedEnv shell("SHELL", (temp / "shell").string());
  adopt_login_shell_path();
  EXPECT_STREQ(std::getenv("PATH"), "/inherited::/inherited");
  EXPECT_FALSE(std::filesystem::exists(temp / "probed"));
}

}  // namespace
}  // namespace corvandel::launcher
