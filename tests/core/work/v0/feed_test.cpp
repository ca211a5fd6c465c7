#include "core/work/v0/feed.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace corvandel::v0::feed {
namespace {

namespace fs = std::filesystem;

class FeedTest : public ::testing::Test {
 protected:
  std::vector<std::string> ids_after(std::optional<std::string_view> after, std::string_view project = "p1") {
    auto events = read_after(project, after);
    EXPECT_TRUE(events) << events.error().full_message();
    std::vector<std::string> ids;
    if (events) {
      for (const auto& event : *events) ids.push_back(event["id"]);
    }
    return ids;
  }

  corvandel::testing::TempDir tmp;
  corvandel::testing::ScopedEnv home{"CORVANDEL_HOME", (tmp / "home").string()};
};

TEST_F(FeedTest, ReadsFromTheEventAfterTheLastOneSeen) {
  std::vector<std::string> ids;
  for (const char* kind : {"approval", "moved", "approval"}) {
    auto event = append("p1", kind, {{"n", ids.size()}});
    ASSERT_TRUE(event) << event.error().full_message();
    EXPECT_EQ((*event)["kind"], kind);
    ids.push_back((*event)["id"]);
  }
  EXPECT_NE(ids[0], ids[1]);

  struct Case {
    std::optional<std::string> after;
    std::vector<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, ids},
                                         {ids[0], {ids[1], ids[2]}},
                                         {ids[1], {ids[2]}},
                                         {ids[2], {}},
                                         // A reader whose last event is unknown here starts over.
                                         {"not-an-event", ids}}) {
    EXPECT_EQ(ids_after(c.after), c.expected) << c.after.value_or("none");
  }
  EXPECT_TRUE(ids_after(std::nullopt, "p2").empty()) << "a project without a feed has no events";

  struct stat st;
  ASSERT_EQ(::stat(path("p1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FeedTest, LinesThatAreNoEventAreSkipped) {
  auto first = append("p1", "approval", nlohmann::json::object());
  ASSERT_TRUE(first);
  corvandel::testing::write_file(path("p1"), corvandel::testing::read_file(path("p1")) + "{\"id\":\"torn\n[1]\n{\"kind\":\"x\"}\n", 0600);
  auto last = append("p1", "moved", nlohmann::json::object());
  ASSERT_TRUE(last);
  EXPECT_EQ(ids_after(std::nullopt), (std::vector<std::string>{(*first)["id"], (*last)["id"]}));
  EXPECT_EQ(ids_after(std::string((*first)["id"])), std::vector<std::string>{(*last)["id"]});
}

}  // namespace
}  // namespace corvandel::v0::feed
