#include "src/launcher/software_gl.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace corvandel::launcher {
namespace {

using corvandel::testing::ScopedEnv;

std::optional<std::string> env_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(SoftwareGl, CpuPaintingWithoutARenderNodeUnlessTheUserChose) {
  using Values = std::pair<std::optional<std::string>, std::optional<std::string>>;  // painting, renderer
  struct Case {
    const char* name;
    std::optional<std::vector<const char*>> nodes;  // none: no folder
    Values chosen;
    Values result;
  };
  const Case cases[] = {
      {"no folder", std::nullopt, {}, {"1", "cairo"}},
      {"a display's card but no render node", std::vector<const char*>{"card0"}, {}, {"1", "cairo"}},
      {"a render node", std::vector<const char*>{"card0", "renderD128"}, {}, {}},
      {"the user's choice", std::vector<const char*>{}, {"0", "gl"}, {"0", "gl"}},
      {"one chosen", std::vector<const char*>{}, {"0", std::nullopt}, {"0", "cairo"}},
  };
  for (const Case& one : cases) {
    corvandel::testing::TempDir temp;
    const auto dri = temp / "dri";
    if (one.nodes) {
      std::filesystem::create_directories(dri);
      for (const char* node : *one.nodes) std::ofstream(dri / node).put('\n');
    }
    ScopedEnv painting(std::string(kCpuPaintingVariable), one.chosen.first);
    ScopedEnv renderer(std::string(kWindowRendererVariable), one.chosen.second);
    paint_on_cpu_without_gpu(dri);
    EXPECT_EQ(Values(env_value(kCpuPaintingVariable), env_value(kWindowRendererVariable)), one.result) << one.name;
  }
}

}  // namespace
}  // namespace corvandel::launcher
