/*
 * Appends events to per-project feeds and reads them back a page at a time. The tests pin down the
 * id sequence, the paging rules and what happens to torn, damaged or oversized lines. Each test
 * gets a temporary home through CORVANDEL_HOME, and some edit the feed file directly between calls
 * to imitate a crash or corruption. Reading resumes from the last id seen, so ids that stay unique
 * and in file order are what keep a reader from missing or repeating events.
 */
#include "core/work/v0/feed.h"

#include <sys/stat.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace corvandel::v0::feed {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::uint64_t>;

class FeedTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from this helper only, so a failed append stops the loop while the calling
  // test goes on with fewer events.
  void append_events(int count, std::string_view project = "p1") {
    for (int i = 0; i < count; ++i) {
      auto event = append(project, "moved", {{"n", i}});
      ASSERT_TRUE(event) << event.error().full_message();
    }
  }
  // A failed read is recorded without stopping the test, and an empty Page stands in, so callers
  // can use the result without checking it.
  Page page(std::optional<std::uint64_t> after, std::string_view project = "p1") {
    auto read = read_after(project, after);
    EXPECT_TRUE(read) << read.error().full_message();
    return read ? std::move(*read) : Page{};
  }
  static Ids ids(const Page& page) {
    Ids out;
    for (const auto& event : page.events) out.push_back(event["id"].get<std::uint64_t>());
    return out;
  }
  static Ids range(std::uint64_t first, std::uint64_t last) {
    Ids out;
    for (std::uint64_t id = first; id <= last; ++id) out.push_back(id);
    return out;
  }

  corvandel::testing::TempDir tmp;
  // Declared after tmp because its initializer uses tmp. Members are destroyed in reverse order,
  // so this object goes before the directory does.
  corvandel::testing::ScopedEnv home{"CORVANDEL_HOME", (tmp / "home").string()};
};

TEST_F(FeedTest, IdsGrowByOneAndAPageResumesAfterTheLastIdSeen) {
  auto first = append("p1", "approval", {{"approval_id", "a1"}});
  ASSERT_TRUE(first) << first.error().full_message();
  EXPECT_EQ((*first)["id"], 1);
  EXPECT_EQ((*first)["kind"], "approval");
  EXPECT_EQ((*first)["data"]["approval_id"], "a1");
  append_events(249);

  struct Case {
    std::optional<std::uint64_t> after;
    Ids expected;
    bool more;
  };
  // With 250 events and pages of 100, no position means the newest page, 250 - 100 + 1 = 151 up to
  // 250. A given position reads forward from the next id, so 200 yields 201 to 250, and more is
  // false once nothing follows.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, range(151, 250), false},
           {0, range(1, 100), true},
           {100, range(101, 200), true},
           {200, range(201, 250), false},
           {250, {}, false},
           // Beyond every event: a feed begun anew, read from its newest.
           {9000, range(151, 250), false},
       }) {
    Page read = page(c.after);
    EXPECT_EQ(ids(read), c.expected) << (c.after ? std::to_string(*c.after) : "none");
    EXPECT_EQ(read.more, c.more) << (c.after ? std::to_string(*c.after) : "none");
  }
  EXPECT_TRUE(page(std::nullopt, "p2").events.empty()) << "a project without a feed has no events";

  struct stat st {};
  ASSERT_EQ(::stat(path("p1").c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits: read and write
  // for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FeedTest, WritersAtOnceNeverShareAnIdAndLinesStayInIdOrder) {
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) writers.emplace_back([this] { append_events(50); });
  for (std::thread& writer : writers) writer.join();
  Ids seen;
  // Starts at 0 rather than nullopt, which would give the newest page and skip the earlier ids.
  for (std::optional<std::uint64_t> after = 0;;) {
    Page read = page(after);
    Ids got = ids(read);
    seen.insert(seen.end(), got.begin(), got.end());
    if (!read.more) break;
    // Reached only when more is true; such a page must hold at least one event, because back() on
    // an empty vector is undefined.
    after = got.back();
  }
  EXPECT_EQ(seen, range(1, 200));
}

TEST_F(FeedTest, AnEventCutShortIsNeverServedAndTheNextOneReplacesIt) {
  append_events(3);
  // The fragment has no closing newline, as if the writer had stopped midway. Its id 4 was never
  // completed, so the next append takes 4 again.
  corvandel::testing::write_file(path("p1"), corvandel::testing::read_file(path("p1")) + R"({"id":4,"kind":"mov)", 0600);
  EXPECT_EQ(ids(page(std::nullopt)), range(1, 3));
  EXPECT_EQ(ids(page(2)), Ids{3});

  append_events(1);
  EXPECT_EQ(ids(page(std::nullopt)), range(1, 4));
  // Appending straight after the fragment would join `mov` to the next object's opening brace.
  EXPECT_EQ(corvandel::testing::read_file(path("p1")).find("mov{"), std::string::npos) << "the torn line is gone";
}

TEST_F(FeedTest, DamagedLinesAreSkippedAndAFeedWithoutEventsIsSetAside) {
  append_events(2);
  // Four kinds of damage: text that is not JSON, JSON that is not an object, an object without an
  // id, and a line longer than the event limit. The next append must look back past all of them to
  // find id 2 and continue with 3.
  const std::string junk = "not json\n[1]\n{\"kind\":\"no id\"}\n" + std::string(kMaxEventBytes + 10, 'x') + "\n";
  corvandel::testing::write_file(path("p1"), corvandel::testing::read_file(path("p1")) + junk, 0600);
  append_events(2);
  EXPECT_EQ(ids(page(std::nullopt)), range(1, 4));
  EXPECT_EQ(ids(page(1)), range(2, 4));
  EXPECT_EQ(ids(page(2)), range(3, 4));

  corvandel::testing::write_file(path("p2"), "garbage\n", 0600);
  auto restarted = append("p2", "task", nlohmann::json::object());
  ASSERT_TRUE(restarted) << restarted.error().full_message();
  EXPECT_EQ((*restarted)["id"], 1);
  fs::path damaged = path("p2");
  damaged += ".damaged";
  EXPECT_EQ(corvandel::testing::read_file(damaged), "garbage\n");
}

TEST_F(FeedTest, AnEventLargerThanALineMayHoldIsRefused) {
  // The text alone fills kMaxEventBytes, so the id, kind and JSON punctuation around it push the
  // line over the limit.
  auto large = append("p1", "report", {{"text", std::string(kMaxEventBytes, 'a')}});
  EXPECT_FALSE(large);
  EXPECT_TRUE(page(std::nullopt).events.empty());
}

TEST(FeedIds, OnlyDecimalDigitsAreAnId) {
  EXPECT_EQ(parse_event_id("0"), 0u);
  EXPECT_EQ(parse_event_id("42"), 42u);
  // The last value has 20 digits and would still fit in 64 bits, so the parser's bound is tighter
  // than the integer type's.
  for (const char* bad : {"", "-1", "+1", "1a", " 1", "abc", "12345678901234567890"}) {
    EXPECT_FALSE(parse_event_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvandel::v0::feed
