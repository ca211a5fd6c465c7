// Every file of each target's corpus (tests/fixtures/fuzz/<target>/),
// crash inputs found by fuzzing among them, runs through the target's
// entry in the ordinary build, so a fixed fault stays fixed.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fuzz/fuzz_targets.h"
#include "tests/support/test_support.h"

namespace corvandel::fuzz {
namespace {

namespace fs = std::filesystem;

// Each name and entry pair becomes one parameterized test: the name picks the corpus folder and
// labels the test, and the entry gets the bytes of each file in turn, in this process, so an abort
// on one input ends the whole run.
struct Target {
  const char* name;
  int (*entry)(const std::uint8_t*, std::size_t);
};

class FuzzCorpus : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzCorpus, EveryFileRunsThroughItsTarget) {
  const fs::path folder = corvandel::testing::fixtures_dir() / "fuzz" / GetParam().name;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  // An empty folder would otherwise pass without running the entry once.
  ASSERT_FALSE(files.empty()) << folder;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(file.string());
    EXPECT_EQ(GetParam().entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

// A new target needs a row here and a folder of the same name holding at least one file. The name
// must also suit a gtest name, so letters, digits and underscores: "json" reads fuzz/json and runs
// as Targets/FuzzCorpus.EveryFileRunsThroughItsTarget/json.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus,
                         ::testing::Values(Target{"json", json_fuzz_one}, Target{"frames", frames_fuzz_one},
                                         Target{"protowire", protowire_fuzz_one}, Target{"config", config_fuzz_one},
                                         Target{"redact", redact_fuzz_one}, Target{"limits", limits_fuzz_one}),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvandel::fuzz
