#include "src/launcher/login_path.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace corvandel::launcher {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::ScopedEnv;

const char* mark() { return std::getenv(std::string(kLoginPathMark).c_str()); }

TEST(LoginShellPathAtStart, TheProcessTakesTheMergedPathAndKeepsItsOwnWhenTheShellFails) {
  corvandel::testing::TempDir temp;
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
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

// The probe's answer is kept for the login session: a later start without
// the mark takes it, a profile that never prints the PATH included, until
// the shell or the home differ.
TEST(LoginShellPathAtStart, TheProbesAnswerIsKeptForTheSession) {
  corvandel::testing::TempDir temp;
  fs::create_directories(temp / "run");
  ScopedEnv runtime("XDG_RUNTIME_DIR", (temp / "run").string());
  ScopedEnv home("HOME", temp.path().string());
  corvandel::testing::write_script(temp / "shell", "echo x >> " + (temp / "probes").string() +
                                                       "\nPATH=/from/profile\neval \"$2\"\n");
  corvandel::testing::write_script(temp / "silent", "echo x >> " + (temp / "silent-probes").string() + "\n");
  auto probes = [&](const char* log) {
    std::ifstream lines(temp / log);
    return std::count(std::istreambuf_iterator<char>(lines), {}, '\n');
  };
  auto start = [&](const std::string& shell) {
    ScopedEnv path("PATH", "/usr/bin");
    ScopedEnv no_mark(std::string(kLoginPathMark), std::nullopt);
    ScopedEnv login_shell("SHELL", (temp / shell).string());
    adopt_login_shell_path();
    return std::string(std::getenv("PATH"));
  };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(start("shell"), "/from/profile:/usr/bin");
  EXPECT_EQ(probes("probes"), 1);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(start("silent"), "/usr/bin");
  EXPECT_EQ(probes("silent-probes"), 1) << "no PATH is an answer too";
  EXPECT_EQ(start("shell"), "/from/profile:/usr/bin");
  EXPECT_EQ(probes("probes"), 2) << "another shell was asked in between";
}

}  // namespace
}  // namespace corvandel::launcher
