#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/workspace/workspace_search/workspace_search.h"
#include "tests/support/test_support.h"

namespace corvandel::workspace_search {
namespace {

using nlohmann::json;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

class Table : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir_.path() / "a.txt", "needle\n"); }
  std::string outcome(const json& params) {
    auto results = table_.search(dir_.path(), params);
    return results ? "found " + std::to_string(results->matches.size()) : results.error().message();
  }

  TempDir dir_;
  SearchTable table_;
};

TEST_F(Table, OnlyNewerGenerationsRun) {
  EXPECT_EQ(outcome({{"query", "needle"}, {"content", true}, {"generation", 1}}), "found 1");
  EXPECT_EQ(outcome({{"query", "needle"}, {"content", true}, {"generation", 2}}), "found 1");
  EXPECT_EQ(outcome({{"query", "needle"}, {"content", true}, {"generation", 2}}), "Search cancelled");
  EXPECT_EQ(outcome({{"query", "needle"}, {"content", true}, {"generation", 1}}), "Search cancelled");
  // Names and contents are counted apart.
  EXPECT_EQ(outcome({{"query", "a.txt"}, {"generation", 1}}), "found 1");
  EXPECT_EQ(outcome({{"query", "needle"}, {"content", true}, {"generation", 7}}), "found 1");
  EXPECT_EQ(outcome({{"query", "needle"}, {"content", true}, {"generation", 5}}), "Search cancelled");
}

TEST_F(Table, SearchesWithoutAGenerationAllCarryZero) {
  EXPECT_EQ(outcome({{"query", "needle"}, {"content", true}}), "found 1");
  EXPECT_EQ(outcome({{"query", "needle"}, {"content", true}}), "Search cancelled");
  // Negative, fractional and text generations count as 0 too.
  EXPECT_EQ(outcome({{"query", "needle"}, {"content", true}, {"generation", -3}}), "Search cancelled");
  EXPECT_EQ(outcome({{"query", "needle"}, {"content", true}, {"generation", 2.5}}), "Search cancelled");
  EXPECT_EQ(outcome({{"query", "needle"}, {"content", true}, {"generation", "9"}}), "Search cancelled");
}

TEST_F(Table, AMissingQueryStillTakesItsGeneration) {
  EXPECT_EQ(outcome({{"content", true}, {"generation", 3}}), "params.query is required");
  EXPECT_EQ(outcome({{"query", 4}, {"content", true}, {"generation", 4}}), "params.query is required");
  EXPECT_EQ(outcome({{"query", "needle"}, {"content", true}, {"generation", 4}}), "Search cancelled");
  EXPECT_EQ(outcome({{"query", "needle"}, {"content", true}, {"generation", 5}}), "found 1");
}

TEST_F(Table, PassesCaseSensitivity) {
  EXPECT_EQ(outcome({{"query", "NEEDLE"}, {"content", true}, {"generation", 1}}), "found 1");
  EXPECT_EQ(outcome({{"query", "NEEDLE"}, {"content", true}, {"case_sensitive", true}, {"generation", 2}}),
            "found 0");
  EXPECT_EQ(outcome({{"query", "NEEDLE"}, {"content", true}, {"case_sensitive", "yes"}, {"generation", 3}}),
            "found 1");
}

}  // namespace
}  // namespace corvandel::workspace_search
