/*
 * Exercises the spending caps, the per-project cost ledger, the price overrides and the pause
 * message against real files in a temporary folder. The fixture points CORVANDEL_HOME into that
 * folder, so cap and price files come from there, while the ledger sits under a separate project
 * folder. Most tests put a file in place by hand, call the library, then check both the returned
 * value and what is left on disk, because a refused change must leave the old bytes alone. The
 * ledger tests rest on one rule: lines are appended, and a day's total takes the last cost of each
 * session on that day.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/spend/cost_cap/cost_cap.h"
#include "core/spend/cost_cap/cost_cap_internal.h"
#include "core/spend/pricing/pricing.h"
#include "tests/support/outside_folder.h"
#include "tests/support/test_support.h"

namespace corvandel::cost_cap {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::OutsideFolder;
using corvandel::testing::read_file;
using corvandel::testing::ScopedEnv;
using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// Members are built in the order written, so tmp must come before home and home before the
// environment override that uses its path. They are destroyed in reverse, so the override ends
// before the folder goes.
class CostCapHome : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path project = tmp / "project";
  ScopedEnv corvandel_home{"CORVANDEL_HOME", home.string()};

  fs::path ledger() const { return project / ".corvandel/cost.jsonl"; }
};

std::string yesterday() {
  // Unix time has no leap seconds, so 86400 seconds back is the same time on the previous UTC day.
  std::time_t then = std::time(nullptr) - 86400;
  std::tm day{};
  ::gmtime_r(&then, &day);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &day);
  return text;
}

// The cost is passed as text so a test can choose its spelling, such as 5 or 3.0. Nothing is
// escaped and no newline is added, so callers pass plain words and end the line themselves.
std::string ledger_line(const std::string& date, const std::string& session, const std::string& cost) {
  return "{\"date\":\"" + date + "\",\"session_id\":\"" + session + "\",\"cost_usd\":" + cost + ",\"ts\":1}";
}

TEST_F(CostCapHome, CapsFallBackToTheDefaultsAsAWhole) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    CapConfig want;
  };
  // The caps count only as a pair: a file with just a session cap of 3 yields 15 and 40, not 3 and
  // 40.
  const CapConfig defaults{15.0, 40.0};
  const std::vector<Case> cases = {
      {"no file", nullptr, defaults},
      {"both caps, integers too", "{\"session_cap_usd\": 3, \"day_cap_usd\": 7.5}", {3.0, 7.5}},
      {"unknown keys are ignored", "{\"day_cap_usd\": 9, \"x\": [], \"session_cap_usd\": 2}", {2.0, 9.0}},
      {"a missing key", "{\"session_cap_usd\": 3}", defaults},
      {"a key of the wrong type", "{\"session_cap_usd\": \"3\", \"day_cap_usd\": 7}", defaults},
      {"text after the object", "{\"session_cap_usd\": 3, \"day_cap_usd\": 7} x", defaults},
      {"a duplicate key", "{\"session_cap_usd\": 3, \"session_cap_usd\": 4, \"day_cap_usd\": 7}", defaults},
      {"not JSON", "session = 3", defaults},
  };
  for (const Case& c : cases) {
    // Clears the file of the previous case, which would otherwise still be read in the case that
    // has none. write_file then makes the folder again.
    fs::remove_all(home);
    if (c.file != nullptr) write_file(home / "cost_cap.json", c.file);
    EXPECT_EQ(load_cap_config(), c.want) << c.name;
  }
  EXPECT_EQ(cap_config_path(), home / "cost_cap.json");
}

TEST_F(CostCapHome, SetCapsRefusesInvalidValuesBeforeWritingAnything) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<double> session;
    std::optional<double> day;
    CapValueError error;
  };
  // The signs and edges matter here: -0.0 compares equal to zero and so is not positive, while
  // -inf is reported as not finite rather than as negative. In the last row the session cap is
  // fine and the day cap is not, and still neither is stored.
  const std::vector<Case> cases = {
      {0.0, std::nullopt, CapValueError::NonPositive},
      {-0.0, std::nullopt, CapValueError::NonPositive},
      {-5.0, std::nullopt, CapValueError::NonPositive},
      {inf, std::nullopt, CapValueError::NotFinite},
      {nan, std::nullopt, CapValueError::NotFinite},
      {100000.01, std::nullopt, CapValueError::TooLarge},
      {std::nullopt, -inf, CapValueError::NotFinite},
      // The session cap is looked at first.
      {0.0, 1000000.0, CapValueError::NonPositive},
      {20.0, 0.0, CapValueError::NonPositive},
  };
  // These caps are valid and differ from the ones tried below, so even a partial write would show
  // up as changed text.
  const std::string stored = "{\"session_cap_usd\": 1, \"day_cap_usd\": 2}";
  write_file(home / "cost_cap.json", stored);
  for (const Case& c : cases) {
    auto result = set_caps(c.session, c.day);
    ASSERT_FALSE(result);
    // find returns a null pointer when the error holds another type, so this has to pass before
    // the next line dereferences it.
    ASSERT_NE(result.error().find<CapValueError>(), nullptr);
    EXPECT_EQ(*result.error().find<CapValueError>(), c.error);
    EXPECT_EQ(result.error().message(), message(c.error));
    EXPECT_EQ(read_file(home / "cost_cap.json"), stored);
  }
  EXPECT_EQ(message(CapValueError::NotFinite), "cap must be a finite number");
  EXPECT_EQ(message(CapValueError::NonPositive), "cap must be greater than $0");
  EXPECT_EQ(message(CapValueError::TooLarge), "cap must be at most $100,000");
}

TEST_F(CostCapHome, SetCapsKeepsTheCapNotGivenAndWritesPrivately) {
  // No cap file exists yet, so the session cap that was not given comes from the default of 15,
  // and the home folder has to be created on the way.
  auto first = set_caps(std::nullopt, 25.0);
  ASSERT_TRUE(first) << first.error().full_message();
  EXPECT_EQ(*first, (CapConfig{15.0, 25.0}));
  EXPECT_EQ(read_file(home / "cost_cap.json"), "{\n  \"session_cap_usd\": 15.0,\n  \"day_cap_usd\": 25.0\n}");
  struct stat st {};
  ASSERT_EQ(::stat((home / "cost_cap.json").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // 100000 is the largest cap accepted; the refusal table above shows 100000.01 failing. The day
  // cap of 25 now comes from the stored file, not from the defaults.
  auto second = set_caps(100000.0, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (CapConfig{100000.0, 25.0}));
  EXPECT_EQ(load_cap_config(), *second);
}

TEST_F(CostCapHome, SetCapsRefusesToWriteThroughALink) {
  fs::create_directories(home);
  write_file(tmp / "elsewhere.json", "untouched");
  fs::create_symlink(tmp / "elsewhere.json", home / "cost_cap.json");
  auto result = set_caps(5.0, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "write " + (home / "cost_cap.json").string());
  // Following the link would have replaced this text, so its survival shows the write stopped at
  // the link itself.
  EXPECT_EQ(read_file(tmp / "elsewhere.json"), "untouched");
}

TEST_F(CostCapHome, TodayIsTheUtcDay) {
  std::time_t before = std::time(nullptr);
  std::string day = today();
  // The expected text is built from UTC fields, so the time zone of the machine has no influence
  // on the comparison.
  std::tm parts{};
  ::gmtime_r(&before, &parts);
  char want[16];
  std::strftime(want, sizeof want, "%Y-%m-%d", &parts);
  EXPECT_EQ(day, want);
}

TEST_F(CostCapHome, DayTotalSumsTheLastCostOfEachSessionThatDay) {
  const std::string day = today();
  // Session A appears twice today, so its later 5 replaces 3.0, and with B's 2.0 the total is 7.
  // Blank lines, text that is not JSON and C's cost given as a string are passed over, and the
  // carriage return before the final newline does no harm.
  write_file(ledger(), ledger_line(day, "A", "3.0") + "\n" + ledger_line(day, "B", "2.0") + "\n\n   \n" + "not json\n" +
                           ledger_line(yesterday(), "A", "100.0") + "\n" + "{\"date\":\"" + day +
                           "\",\"session_id\":\"C\",\"cost_usd\":\"9\",\"ts\":1}\n" + ledger_line(day, "A", "5") +
                           "\r\n");
  EXPECT_DOUBLE_EQ(day_total(project, day), 7.0);
  // Sessions are matched within one day only: A's 5 of today does not replace its 100 of
  // yesterday.
  EXPECT_DOUBLE_EQ(day_total(project, yesterday()), 100.0);
  EXPECT_DOUBLE_EQ(day_total(project, "1999-01-01"), 0.0);
  EXPECT_DOUBLE_EQ(day_total(tmp / "no-such-project", day), 0.0);
}

TEST_F(CostCapHome, RecordSessionCostAppendsOneCompactLine) {
  auto first = record_session_cost(project, "A", 1.25);
  ASSERT_TRUE(first) << first.error().full_message();
  EXPECT_DOUBLE_EQ(*first, 1.25);
  // The returned value is the day's total over all sessions, here 1.25 + 2.0, not the cost just
  // recorded.
  auto second = record_session_cost(project, "B", 2.0);
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ(*second, 3.25);
  auto third = record_session_cost(project, "A", 1.25);  // unchanged, still appended
  ASSERT_TRUE(third);
  // A's second line replaces its first in the sum instead of adding to it, so the total stays 3.25
  // although the file grows.
  EXPECT_DOUBLE_EQ(*third, 3.25);

  std::string text = read_file(ledger());
  std::vector<std::string> lines;
  // A tail without a newline would be left out of lines, which is why the last character of the
  // text is checked separately below.
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_EQ(text.back(), '\n');
  // The prefix stops before the value of ts, which depends on the clock.
  const std::string prefix = "{\"date\":\"" + today() + "\",\"session_id\":\"A\",\"cost_usd\":1.25,\"ts\":";
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
  EXPECT_EQ(lines[0].back(), '}');
  struct stat st {};
  ASSERT_EQ(::stat(ledger().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CostCapHome, RecordSessionCostEndsAnOpenLastLineFirst) {
  const std::string old = ledger_line(today(), "A", "1.5");
  write_file(ledger(), old);
  ASSERT_TRUE(record_session_cost(project, "B", 1.0));
  std::string text = read_file(ledger());
  EXPECT_EQ(text.substr(0, old.size() + 1), old + "\n");
  // One newline closes the old line and one ends the new record. Without the first, both objects
  // would share a line and neither could be parsed.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(CostCapHome, ACorruptLedgerRefusesNewLinesAndStaysAsItWas) {
  // The second line is valid JSON but lacks session_id.
  const std::string damaged = ledger_line(today(), "A", "1.5") + "\n{\"date\":\"x\"}\n";
  write_file(ledger(), damaged);
  auto result = record_session_cost(project, "B", 1.0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "corrupt cost ledger at " + ledger().string());
  EXPECT_EQ(result.error().full_message(),
            "corrupt cost ledger at " + ledger().string() + ": missing field `session_id`");
  EXPECT_EQ(read_file(ledger()), damaged);
  // Reading is more lenient than appending: the total skips the damaged line and still counts the
  // good one.
  EXPECT_DOUBLE_EQ(day_total(project, today()), 1.5);
}

TEST_F(CostCapHome, ACostWithoutAJsonFormIsRefused) {
  // JSON has no notation for infinity or NaN, so such a cost cannot be turned into a record. The
  // refusal comes before the ledger is created.
  for (double cost : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    auto result = record_session_cost(project, "A", cost);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "serialize cost record");
  }
  EXPECT_FALSE(fs::exists(ledger()));
}

TEST_F(CostCapHome, RecordSessionCostReportsUnreadableAndUnwritableLedgers) {
  fs::create_directories(ledger());  // a folder where the ledger should be
  auto unreadable = record_session_cost(project, "A", 1.0);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read cost ledger " + ledger().string());

  fs::remove_all(project / ".corvandel");
  fs::create_directories(tmp / "elsewhere");
  fs::create_symlink(tmp / "elsewhere", project / ".corvandel");
  // The ledger is read before a line is appended, so a linked folder already fails at the read and
  // gives the same message as the folder case above.
  auto linked = record_session_cost(project, "A", 1.0);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "read cost ledger " + ledger().string());
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

TEST_F(CostCapHome, NothingIsReadOrWrittenThroughALinkInTheProject) {
  const std::string outside_ledger = ledger_line(today(), "outside", "9") + "\n";
  const std::string outside_paused = R"([{"session_id":"outside","pid":1,"uid":0,"command":"x","paused_at":1}])";
  struct Case {
    const char* at;
    const char* to;  // empty: the folder
  };
  for (const Case& link : {Case{".corvandel", ""}, Case{".corvandel/cost.jsonl", "cost.jsonl"},
                           Case{".corvandel/paused.json", "paused.json"}}) {
    SCOPED_TRACE(link.at);
    fs::remove_all(tmp / "case");
    const fs::path base = tmp / "case/project";
    // The outside folder is rebuilt for each link and holds valid records, so a read that followed
    // the link would give 9 and one paused session instead of nothing.
    const OutsideFolder outside(tmp / "case/outside",
                                {{"cost.jsonl", outside_ledger}, {"paused.json", outside_paused}});
    outside.link_from(base / link.at, link.to);

    EXPECT_DOUBLE_EQ(day_total(base, today()), 0);
    EXPECT_TRUE(read_paused(base).empty());
    (void)record_session_cost(base, "inside", 1.0);
    (void)write_paused(base, {PausedSession{"inside", 2, 0, "y", 2}});
    // The results of both writes above are discarded because one may succeed, for instance when
    // only the other file is a link. What counts is that nothing outside changed.
    EXPECT_TRUE(outside.unchanged());
  }
}

TEST_F(CostCapHome, ConcurrentRecordsKeepEveryLine) {
  ASSERT_TRUE(record_session_cost(project, "first", 0.5));
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      // A failed ASSERT returns from this lambda only, so it ends one writer's loop and not the
      // test.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(record_session_cost(project, "s" + std::to_string(t), i));
    });
  }
  for (auto& writer : writers) writer.join();
  std::string text = read_file(ledger());
  // One line from the first record and 6 times 15 from the threads make 91. A lost or overwritten
  // append would lower the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + kThreads * kEach);
  // Each thread uses its own session and writes 0 to 14 in order, so its last cost is 14 and the
  // total is 0.5 + 6 * 14 = 84.5.
  EXPECT_DOUBLE_EQ(day_total(project, today()), 0.5 + kThreads * (kEach - 1));
}

TEST_F(CostCapHome, OverridesComeFirstInFileOrderIgnoringCase) {
  write_file(home / "prices.json",
             R"([{"model": "", "input_per_mtok": 9, "output_per_mtok": 9, "cached_per_mtok": 9, "note": 1},
                 {"model": "Opus", "input_per_mtok": 1, "output_per_mtok": 2, "cached_per_mtok": 0.5}])");
  EXPECT_EQ(price_with_ref("anything"), (PriceQuote{9, 9, 9, "$CORVANDEL_HOME/prices.json:"}));

  write_file(home / "prices.json",
             R"([{"model": "Opus", "input_per_mtok": 1, "output_per_mtok": 2, "cached_per_mtok": 0.5},
                 {"model": "o", "input_per_mtok": 7, "output_per_mtok": 7, "cached_per_mtok": 7}])");
  // This name contains both "opus" and "o", and the earlier entry wins. The next name contains
  // only "o" and falls through to the second entry.
  EXPECT_EQ(price_with_ref("claude-OPUS-4"), (PriceQuote{1, 2, 0.5, "$CORVANDEL_HOME/prices.json:Opus"}));
  EXPECT_EQ(price_with_ref("gpt-o3"), (PriceQuote{7, 7, 7, "$CORVANDEL_HOME/prices.json:o"}));
}

TEST_F(CostCapHome, TheBuiltInTableServesWhenNoOverrideApplies) {
  // Taking the expected prices from the table itself keeps the test valid when the built-in prices
  // change.
  const pricing::Row& row = pricing::rows().front();
  const PriceQuote built_in{row.input, row.output, row.cache_read, "prices.json@" + row.as_of + ":" + row.model};
  const std::vector<std::string> override_files = {
      "",  // no file
      R"([{"model": "zzz-none", "input_per_mtok": 1, "output_per_mtok": 1, "cached_per_mtok": 1}])",
      // One element without its cached price voids every override.
      R"([{"model": "", "input_per_mtok": 1, "output_per_mtok": 1, "cached_per_mtok": 1},
          {"model": "x", "input_per_mtok": 1, "output_per_mtok": 1}])",
      R"({"model": ""})",
  };
  for (const std::string& file : override_files) {
    fs::remove_all(home);
    if (!file.empty()) write_file(home / "prices.json", file);
    // The text around the model name shows that a row matches on part of the name. An unknown
    // model yields no quote at all rather than a price of zero.
    EXPECT_EQ(price_with_ref("Vendor/" + row.model + "-Latest"), built_in) << file;
    EXPECT_EQ(price_with_ref("no-such-model-anywhere"), std::nullopt) << file;
  }
}

TEST(PauseEventMessage, NamesTheCapThatWasReached) {
  // The last field selects which amount is shown: false takes the first value, the session's cost,
  // and true the second, the day's total. Amounts are rounded to cents, so 15.004 becomes $15.00
  // and 40.126 becomes $40.13.
  EXPECT_EQ((PauseEvent{15.004, 3.0, 15.0, false}.message()),
            "Stopped at $15.00 — session cap is $15.00. Raise the cap to resume.");
  EXPECT_EQ((PauseEvent{2.0, 40.126, 40.0, true}.message()),
            "Stopped at $40.13 — today cap is $40.00. Raise the cap to resume.");
}

}  // namespace
}  // namespace corvandel::cost_cap
