/*
 * Checks how the path of the command-line program is chosen from two inputs, the running
 * executable's path and the CORVANDEL_CLI variable. cli_binary_for() takes both as arguments, so
 * the table can name paths that need not exist; cli_binary() reads the real ones and is tested
 * against this test's own executable.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/control/control/control.h"
#include "tests/support/test_support.h"

namespace corvandel::control {
namespace {

// The first rule that fits wins: a parent folder named "bin" gives the program beside the
// executable, an executable named "corvandel" gives itself, then comes the variable, then the
// program beside the executable. So /home/u/build/corvandel beats the variable, and
// corvandel-desktop in the same folder does not.
TEST(CliBinary, InstalledBesideTheProgramThenItselfThenTheVariableThenBesideIt) {
  struct Case {
    const char* executable;
    std::optional<std::string> variable;
    const char* sidecar;
  };
  for (const Case& c : std::vector<Case>{
           // An install's bin folder ignores the variable.
           {"/usr/local/bin/corvandel-desktop", "/opt/tools/corvandel", "/usr/local/bin/corvandel"},
           {"/usr/local/bin/corvandel", std::nullopt, "/usr/local/bin/corvandel"},
           // Whole, case-sensitive component names only.
           {"/home/u/Bin/corvandel-desktop", "/opt/tools/corvandel", "/opt/tools/corvandel"},
           {"/home/u/bin.old/corvandel-desktop", std::nullopt, "/home/u/bin.old/corvandel"},
           {"/home/u/build/corvandel", "/opt/tools/corvandel", "/home/u/build/corvandel"},
           {"/home/u/build/Corvandel", "/opt/tools/corvandel", "/opt/tools/corvandel"},
           {"/home/u/build/corvandel-desktop", "/opt/tools/corvandel", "/opt/tools/corvandel"},
           // Taken as given: neither made absolute nor checked.
           {"/home/u/build/corvandel-desktop", "tools/../corvandel", "tools/../corvandel"},
           {"/home/u/build/corvandel-desktop", std::nullopt, "/home/u/build/corvandel"},
           {"corvandel-desktop", std::nullopt, "./corvandel"},
       }) {
    EXPECT_EQ(cli_binary_for(std::filesystem::path(c.executable), c.variable), c.sidecar) << c.executable;
  }
}

TEST(CliBinary, WithoutTheExecutablesPathOnlyTheVariableOrAPathThatNamesNoFile) {
  EXPECT_EQ(cli_binary_for(std::nullopt, "/opt/tools/corvandel"), "/opt/tools/corvandel");
  // The last resort is an absolute path, so running it fails instead of looking "corvandel" up in
  // PATH.
  EXPECT_EQ(cli_binary_for(std::nullopt, std::nullopt), "/__corvandel_cli_unavailable__/corvandel");
}

TEST(CliBinary, ReadsTheRunningExecutableAndCountsAnEmptyVariableAsUnset) {
  // The test binary lies in the build folder, not in a bin folder.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  {
    corvandel::testing::ScopedEnv cli("CORVANDEL_CLI", "");
    EXPECT_EQ(cli_binary(), (self.parent_path() / "corvandel").string());
  }
  corvandel::testing::ScopedEnv cli("CORVANDEL_CLI", "/opt/tools/corvandel");
  EXPECT_EQ(cli_binary(), "/opt/tools/corvandel");
}

TEST(CliBinary, BytesThatAreNotUtf8AreReplaced) {
  // EF BF BD is U+FFFD in UTF-8, here standing in for the single byte ff.
  EXPECT_EQ(cli_binary_for(std::filesystem::path("/home/u/b\xff/app"), std::nullopt), "/home/u/b\xEF\xBF\xBD/corvandel");
}

}  // namespace
}  // namespace corvandel::control
