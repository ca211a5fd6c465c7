/*
 * Checks a limit of three allowed restarts in any sixty seconds, using times passed in by the test
 * so that nothing has to wait.
 */
#include "src/shell/page_restarts.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace corvandel::shell {
namespace {

using std::chrono::seconds;

TEST(ShellPageRestarts, AtMostThreeInAnyMinute) {
  struct Case {
    const char* name;
    std::vector<int> at;  // seconds of the ends, in order
    std::vector<bool> allowed;
  };
  // With ends at 0, 10 and 20, one at 59 is refused, but at 60 the first no longer counts. Refused
  // ends at 3 and 30 leave no trace, so 60 is allowed there too.
  const Case cases[] = {
      {"three at once", {0, 0, 0}, {true, true, true}},
      {"a fourth within the minute", {0, 10, 20, 59}, {true, true, true, false}},
      {"the first a minute old", {0, 10, 20, 60}, {true, true, true, true}},
      {"refused ends do not count", {0, 1, 2, 3, 30, 60}, {true, true, true, false, false, true}},
      {"far apart", {0, 100, 200, 300, 400}, {true, true, true, true, true}},
  };
  for (const Case& one : cases) {
    PageRestarts restarts;
    const PageRestarts::Clock::time_point start{};
    std::vector<bool> allowed;
    for (int at : one.at) allowed.push_back(restarts.allow(start + seconds(at)));
    EXPECT_EQ(allowed, one.allowed) << one.name;
  }
}

}  // namespace
}  // namespace corvandel::shell
