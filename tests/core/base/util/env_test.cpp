/*
 * Checks how two environment readers treat unset, empty and non-UTF-8 values, by setting one
 * variable to each stored value and reading it four ways.
 */
#include "core/base/util/env.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace corvandel::util {
namespace {

TEST(EnvVar, EmptyAndInvalidUtf8CountOnlyWhereTheCallerSays) {
  using Value = std::optional<std::string>;
  struct Case {
    Value stored;
    // One column per call below. An empty value turns into nullopt under IsUnset, and invalid
    // UTF-8 does so in the two env_text columns.
    Value as_is, nonempty, text, nonempty_text;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", "", std::nullopt, "", std::nullopt},
      {"value", "value", "value", "value", "value"},
      {"a\xff", "a\xff", "a\xff", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each row sets up its own value.
    corvandel::testing::ScopedEnv var("CORVANDEL_TEST_VARIABLE", c.stored);
    const std::string name = "CORVANDEL_TEST_VARIABLE";
    EXPECT_EQ(env_var(name), c.as_is) << c.stored.value_or("(unset)");
    EXPECT_EQ(env_var(name, EmptyVar::IsUnset), c.nonempty) << c.stored.value_or("(unset)");
    EXPECT_EQ(env_text(name), c.text) << c.stored.value_or("(unset)");
    EXPECT_EQ(env_text(name, EmptyVar::IsUnset), c.nonempty_text) << c.stored.value_or("(unset)");
  }
}

}  // namespace
}  // namespace corvandel::util
