#include "src/launcher/corvandel_home.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvandel::launcher {
namespace {

TEST(AnchoredHome, OnlyValuesThatDependOnTheStartFolderChange) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> anchored;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"/abs/h", std::nullopt},
      {"~", std::nullopt},
      {"~/h", std::nullopt},
      {"", "/start"},
      {"h", "/start/h"},
      {"../h", "/start/../h"},
      {"~other/h", "/start/~other/h"},
      {"~h", "/start/~h"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(anchored_home_value(c.value, "/start"), c.anchored) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace corvandel::launcher
