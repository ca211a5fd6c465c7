#include <gtest/gtest.h>

#include "core/agents/adapters/reader.h"

namespace corvandel::adapters {
namespace {

using namespace std::chrono;

TEST(Dispatch, NewestIsGreatestTimeLastAmongEquals) {
  auto at = [](long s, const char* id) {
    return model::SessionRef{id, "/w", system_clock::time_point(seconds(s)), std::nullopt, "/n"};
  };
  EXPECT_FALSE(newest_of({}));
  EXPECT_EQ(newest_of({at(5, "a"), at(9, "b"), at(1, "c")})->id, "b");
  EXPECT_EQ(newest_of({at(9, "a"), at(9, "b"), at(1, "c")})->id, "b");
}

}  // namespace
}  // namespace corvandel::adapters
