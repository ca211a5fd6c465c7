/*
 * Checks that compare() ranks versions by semantic-version precedence and that Version::parse
 * refuses malformed text with a fixed message. Good texts go through v(), which reports a failed
 * parse; bad ones go to parse directly so that the error can be read.
 */
#include "src/updater/version.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvandel::updater {
namespace {

Version v(const char* text) {
  auto version = Version::parse(text);
  // EXPECT_TRUE lets the test go on, so a failed parse yields a default Version and the streamed
  // text names the culprit.
  EXPECT_TRUE(version) << text;
  return version.value_or(Version{});
}

TEST(Version, PrecedenceFollowsSemanticVersioning) {
  // Each ranks below the next.
  const std::vector<const char*> ascending = {
      "0.9.9",      "0.9.10",       "0.10.2",        "0.11.0",     "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",       "2.0.0",         "10.0.0",
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(compare(v(ascending[i]), v(ascending[i + 1])) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare(v(ascending[i + 1]), v(ascending[i])) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata does not affect rank, yet text() returns it unchanged.
  EXPECT_TRUE(compare(v("1.0.0+build.7"), v("1.0.0")) == 0);
  EXPECT_EQ(v("1.2.3-rc.1+build.01").text(), "1.2.3-rc.1+build.01");
}

TEST(Version, RefusesWhatIsNoSemanticVersion) {
  // The last number is 2^64, one more than 64 unsigned bits hold.
  for (const char* text : {"", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1..0", "a.b.c", "1.0.0-", "1.0.0-01",
                           "1.0.0-a..b", "1.0.0+", "1.0.0-a_b", " 1.0.0", "v1.0.0", "18446744073709551616.0.0"}) {
    auto version = Version::parse(text);
    ASSERT_FALSE(version) << text;
    EXPECT_EQ(version.error().message(), "\"" + std::string(text) + "\" is not a semantic version");
  }
}

}  // namespace
}  // namespace corvandel::updater
