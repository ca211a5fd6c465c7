/*
 * Checks how a reset moment, in Unix seconds, is read from a limit message: from a timestamp
 * behind a bar, or from a clock time taken in the machine's local zone. The two readers,
 * unix_ts_reset and clock_reset, are tried alone first and then through LimitDetector, which
 * chooses between them. Clock times depend on TZ, so the tests that read them set it through a
 * ScopedEnv before the first call.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/agents/limits/detection.h"
#include "core/agents/limits/limits.h"
#include "tests/support/test_support.h"

namespace corvandel::limits {
namespace {

using model::AgentName;
using corvandel::testing::ScopedEnv;

// Central European time without the system's zone files: UTC+1, and UTC+2
// from the last Sunday of March to the last Sunday of October.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
// UTC-5, and UTC-4 from the second Sunday of March to the first of November.
constexpr const char* kEasternUs = "EST5EDT,M3.2.0,M11.1.0";

constexpr std::uint64_t kJan15 = 1'705'276'800;  // 2024-01-15 00:00 UTC
constexpr std::uint64_t kHour = 3600;
constexpr std::uint64_t kDay = 86'400;

// In Central Europe on 2024-01-15 (UTC+1).
constexpr std::uint64_t local_jan15(std::uint64_t hour, std::uint64_t minute = 0) {
  // Local time runs an hour ahead of UTC here, so that hour comes off: local_jan15(14) is kJan15 +
  // 13 * 3600.
  return kJan15 + hour * kHour + minute * 60 - kHour;
}

TEST(ResetTime, UnixTimestampsAfterABar) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> reset;
  };
  // Values up to 10000000000 count as seconds and larger ones as milliseconds, so 10000000001 is
  // divided by 1000 and gives 10000000. Nine digits are too few and fourteen too many. The last
  // case writes 1767225600 in Arabic-Indic digits, which are not accepted.
  const Case cases[] = {
      {"limit reached|1767225600", 1767225600},
      {"limit reached |  1767225600123", 1767225600},
      {"limit | 10000000000", 10000000000},
      {"limit | 10000000001", 10000000},
      {"limit | 999999999", std::nullopt},
      {"limit | 17672256001234", std::nullopt},
      {"limit 1767225600", std::nullopt},
      {"limit | \xd9\xa1\xd9\xa7\xd9\xa6\xd9\xa7\xd9\xa2\xd9\xa2\xd9\xa5\xd9\xa6\xd9\xa0\xd9\xa0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(unix_ts_reset(c.text), c.reset) << c.text;
}

TEST(ResetTime, ClockTimesAreTheNextSuchLocalTime) {
  ScopedEnv tz("TZ", kCentralEurope);
  struct Case {
    const char* text;
    std::uint64_t now;
    std::optional<std::uint64_t> reset;
  };
  // The result is strictly later than now, so at exactly 15:00 "3pm" means tomorrow. 12am is hour
  // 0 and 12pm is noon, and a zone named in parentheses does not change the answer.
  const Case cases[] = {
      {"resets 3pm", local_jan15(14), local_jan15(15)},
      {"resets 3pm", local_jan15(16), local_jan15(15) + kDay},
      {"resets 3pm", local_jan15(15), local_jan15(15) + kDay},
      {"Resets at 3:30 PM", local_jan15(14), local_jan15(15, 30)},
      {"resets at 12am", local_jan15(14), local_jan15(0) + kDay},
      {"resets 12pm", local_jan15(11, 59), local_jan15(12)},
      {"reset 7", local_jan15(6, 10), local_jan15(7)},
      {"resets 23:59", local_jan15(14), local_jan15(23, 59)},
      {"resets 3pm (America/New_York)", local_jan15(14), local_jan15(15)},
      {"resets 9:75", local_jan15(14), std::nullopt},
      {"resets 24", local_jan15(14), std::nullopt},
      {"resets in 5 hours", local_jan15(14), std::nullopt},
      {"resets \xd9\xa3pm", local_jan15(14), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(clock_reset(c.text, c.now), c.reset) << c.text << " at " << c.now;
}

TEST(ResetTime, LocalTimesThatDaylightSavingSkipsOrRepeatsGiveNone) {
  ScopedEnv tz("TZ", kEasternUs);
  // 2024-03-10: 02:00 EST jumps to 03:00 EDT.
  const std::uint64_t spring_1am = 1'710'050'400;  // 01:00 EST
  // 2:30 does not exist on this day. 3:30 EDT comes one and a half hours after 01:00 EST, hence
  // the hour taken off.
  EXPECT_EQ(clock_reset("resets 2:30am", spring_1am), std::nullopt);
  EXPECT_EQ(clock_reset("resets 3:30am", spring_1am), spring_1am + 2 * kHour + 30 * 60 - kHour);
  // 2024-11-03: 02:00 EDT falls back to 01:00 EST.
  const std::uint64_t autumn_0030 = 1'730'608'200;  // 00:30 EDT
  // 1:30 happens twice, at 05:30 and 06:30 UTC, so it names no single moment. 2:30 is two hours
  // ahead on the clock but three in elapsed time.
  EXPECT_EQ(clock_reset("resets 1:30am", autumn_0030), std::nullopt);
  EXPECT_EQ(clock_reset("resets 2:30am", autumn_0030), autumn_0030 + 3 * kHour);
}

TEST(ResetTime, DetectorReadsTheResetOfTheMatchedLine) {
  ScopedEnv tz("TZ", kCentralEurope);
  const std::string line = "You\xe2\x80\x99ve hit your session limit \xc2\xb7 resets 3pm\n";
  auto after = LimitDetector(AgentName::Claude).feed_at(line, local_jan15(16));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->resets_at_unix, local_jan15(15) + kDay);
  auto before = LimitDetector(AgentName::Claude).feed_at(line, local_jan15(9));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->resets_at_unix, local_jan15(15));

  // A timestamp wins over a clock time; a line with neither has none.
  auto both = LimitDetector(AgentName::Claude).feed_at("Claude AI usage limit reached|1767225600 resets 3pm\n", 5);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->resets_at_unix, 1767225600u);
  auto neither = LimitDetector(AgentName::Claude).feed_at("Claude AI usage limit reached\n", 5);
  ASSERT_TRUE(neither);
  EXPECT_EQ(neither->resets_at_unix, std::nullopt);
}

TEST(ResetTime, TheMachinesZoneDecides) {
  const std::string text = "resets 3pm";
  std::optional<std::uint64_t> in_europe, in_us;
  {
    ScopedEnv tz("TZ", kCentralEurope);
    in_europe = clock_reset(text, kJan15);
  }
  {
    ScopedEnv tz("TZ", kEasternUs);
    in_us = clock_reset(text, kJan15);
  }
  // kJan15 is 01:00 in Central Europe but still 19:00 on 14 January in the US, so the next 15:00
  // falls at 14:00 UTC in one zone and 20:00 UTC in the other.
  EXPECT_EQ(in_europe, kJan15 + 14 * kHour);
  EXPECT_EQ(in_us, kJan15 + 20 * kHour);
}

}  // namespace
}  // namespace corvandel::limits
