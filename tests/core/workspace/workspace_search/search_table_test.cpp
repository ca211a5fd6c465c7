#include <cstdint>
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

// A page whose clock ran an hour ahead, then a reload once the clock is
// corrected: the new page load is a client of its own and is never below
// the old one's stamp; within a client a late older request still loses.
TEST_F(Table, EachClientCountsItsOwnGenerations) {
  const std::uint64_t ahead = 1'700'003'600'000;
  EXPECT_EQ(outcome({{"query", "needle"}, {"content", true}, {"client", "page 1"}, {"generation", ahead}}), "found 1");
  EXPECT_EQ(outcome({{"query", "a.txt"}, {"client", "page 1"}, {"generation", ahead}}), "found 1");
  for (const bool content : {true, false}) {
    const json query = content ? "needle" : "a.txt";
    EXPECT_EQ(outcome({{"query", query}, {"content", content}, {"client", "page 2"}, {"generation", 1}}), "found 1");
    EXPECT_EQ(outcome({{"query", query}, {"content", content}, {"client", "page 2"}, {"generation", 2}}), "found 1");
    EXPECT_EQ(outcome({{"query", query}, {"content", content}, {"client", "page 2"}, {"generation", 1}}),
              "Search cancelled");
  }
  EXPECT_EQ(outcome({{"query", "needle"}, {"content", true}, {"client", "page 1"}, {"generation", ahead}}),
            "Search cancelled");
  // Requests that name no client share one count of their own.
  EXPECT_EQ(outcome({{"query", "needle"}, {"content", true}, {"generation", 1}}), "found 1");
  EXPECT_EQ(outcome({{"query", "needle"}, {"content", true}, {"client", 3}, {"generation", 1}}), "Search cancelled");
}

// Past its limit the table forgets the client heard from least recently;
// a forgotten client's next request runs whatever its generation.
TEST_F(Table, ForgetsIdleClientsPastItsLimit) {
  const auto take = [&](const std::string& client, std::uint64_t generation) {
    return outcome({{"content", true}, {"client", client}, {"generation", generation}});
  };
  EXPECT_EQ(take("idle", 5), "params.query is required");
  for (std::uint64_t page = 0; page < 2 * kSearchEntryLimit; ++page) {
    EXPECT_EQ(take("busy", page + 1), "params.query is required");
    EXPECT_EQ(take("page " + std::to_string(page), 1), "params.query is required");
  }
  EXPECT_EQ(take("busy", 2 * kSearchEntryLimit), "Search cancelled");
  EXPECT_EQ(take("idle", 1), "params.query is required");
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
