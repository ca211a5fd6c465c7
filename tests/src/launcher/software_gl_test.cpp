#include "src/launcher/software_gl.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace corvandel::launcher {
namespace {

using corvandel::testing::ScopedEnv;

TEST(SoftwareGl, CpuPaintingWithoutARenderNodeUnlessTheUserChose) {
  struct Case {
    const char* name;
    std::optional<std::vector<const char*>> nodes;  // none: no folder
    std::optional<std::string> chosen;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"no folder", std::nullopt, std::nullopt, "1"},
      {"a display's card but no render node", std::vector<const char*>{"card0"}, std::nullopt, "1"},
      {"a render node", std::vector<const char*>{"card0", "renderD128"}, std::nullopt, std::nullopt},
      {"the user's choice", std::vector<const char*>{}, "0", "0"},
  };
  for (const Case& one : cases) {
    corvandel::testing::TempDir temp;
    const auto dri = temp / "dri";
    if (one.nodes) {
      std::filesystem::create_directories(dri);
      for (const char* node : *one.nodes) std::ofstream(dri / node).put('\n');
    }
    ScopedEnv variable(std::string(kCpuPaintingVariable), one.chosen);
    paint_on_cpu_without_gpu(dri);
    const char* set = std::getenv(std::string(kCpuPaintingVariable).c_str());
    EXPECT_EQ(set ? std::optional<std::string>(set) : std::nullopt, one.result) << one.name;
  }
}

}  // namespace
}  // namespace corvandel::launcher
