/*
 * Checks that the home and temporary folders are replaced in text by "~" and "$TMPDIR". Most cases
 * pass both folders in, which keeps them independent of the machine; the last test lets paths read
 * HOME and TMPDIR, held by guards until the call is done.
 */
#include "core/base/obs/sanitize.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace corvandel::obs::sanitize {
namespace {

TEST(SanitizeTest, PathsWith) {
  struct Case {
    std::string text;
    std::string home;
    std::string temp;
    std::string expected;
  };
  // A folder matches just where its name ends: "/Users/me" is replaced before "/" or a comma, but
  // not in "/Users/meg" or "/Users/me.bak". The longer folder goes first, so with the temporary
  // folder inside home, "/Users/me/tmp/f" becomes "$TMPDIR/f" and not "~/tmp/f".
  const Case cases[] = {
      {"open /Users/me/work/a.txt now", "/Users/me", "/tmp", "open ~/work/a.txt now"},
      {"/Users/meg/x /Users/me.bak /Users/me_1 /Users/me-2", "/Users/me", "/tmp",
       "/Users/meg/x /Users/me.bak /Users/me_1 /Users/me-2"},
      {"/Users/meé /Users/me٣", "/Users/me", "/tmp", "/Users/meé /Users/me٣"},  // Unicode letters and digits
      {"in /Users/me, and:/Users/me", "/Users/me/", "/tmp", "in ~, and:~"},
      {"x/Users/me/y", "/Users/me", "/tmp", "x~/y"},  // what precedes is not examined
      {"/a/b", "/", "/tmp", "/a/b"},
      {"/tmp/x /tmp", "/Users/me", "/tmp/", "/tmp/x /tmp"},
      {"/var/folders/t/x and /var/folders/tt", "/Users/me", "/var/folders/t", "$TMPDIR/x and /var/folders/tt"},
      {"/Users/me/tmp/f /Users/me/f", "/Users/me", "/Users/me/tmp", "$TMPDIR/f ~/f"},
      {"/ab/c", "/ab", "/ab/", "$TMPDIR/c"},  // equal lengths: the temporary folder first
      {"/Users/me/Users/me", "/Users/me", "/tmp", "~~"},
      {"no paths", "", "", "no paths"},
      // Trailing "/" of a folder is ignored; a folder of one character is never replaced.
      {"/Users/me/f", "/Users/me///", "", "~/f"},
      {"/f", "/", "", "/f"},
      {"éf", "é", "", "éf"},
      {"/é/f", "/é", "", "~/f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_with(c.text, c.home, c.temp), c.expected) << c.text << " home=" << c.home << " temp=" << c.temp;
  }
}

TEST(SanitizeTest, PathsUsesHomeAndTmpdir) {
  corvandel::testing::ScopedEnv home("HOME", "/home/someone");
  corvandel::testing::ScopedEnv tmp("TMPDIR", "/scratch/t");
  EXPECT_EQ(paths("/home/someone/a /scratch/t/b /tmp/c"), "~/a $TMPDIR/b /tmp/c");
}

}  // namespace
}  // namespace corvandel::obs::sanitize
