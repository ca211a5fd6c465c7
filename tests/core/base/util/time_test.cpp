/*
 * Checks formatting and parsing of RFC 3339 times, the clock readers and local time formatting.
 * Parsed times are compared by formatting them again with nine digits, so those cases rely on the
 * formatter that the first test checks against fixed text. Failures are compared by their full
 * message, which pins down which check refused the input.
 */
#include "core/base/util/time.h"

#include <limits>

#include <date/date.h>
#include <gtest/gtest.h>

#include "core/base/util/internal.h"
#include "tests/support/test_support.h"

namespace corvandel::util {
namespace {

using namespace std::chrono_literals;
using corvandel::testing::ScopedEnv;

UtcTime at(int y, unsigned m, unsigned d, std::chrono::nanoseconds since_midnight) {
  return UtcTime(date::sys_days(date::year(y) / m / d)) + since_midnight;
}

// Digits beyond the chosen precision are cut, not rounded: .678901234 gives .678 in milliseconds,
// where rounding would give .679.
TEST(Time, FormatsExactFractionDigitsTruncated) {
  UtcTime t = at(2025, 1, 2, 3h + 4min + 5s + 678901234ns);
  EXPECT_EQ(format_rfc3339(t, FractionDigits::None), "2025-01-02T03:04:05Z");
  EXPECT_EQ(format_rfc3339(t, FractionDigits::Millis), "2025-01-02T03:04:05.678Z");
  EXPECT_EQ(format_rfc3339(t, FractionDigits::Micros), "2025-01-02T03:04:05.678901Z");
  EXPECT_EQ(format_rfc3339(t, FractionDigits::Nanos), "2025-01-02T03:04:05.678901234Z");
  EXPECT_EQ(format_rfc3339(at(2026, 1, 2, 3h + 4min + 5s), FractionDigits::Millis), "2026-01-02T03:04:05.000Z");
  // One millisecond before 1970 must round down to second -1 with a fraction of .999; division
  // towards zero would land on second 0 with a negative fraction.
  EXPECT_EQ(format_rfc3339(UtcTime(-1ms), FractionDigits::Millis), "1969-12-31T23:59:59.999Z");
}

TEST(Time, FormatsUnixSecondsInsideTheCalendarOnly) {
  struct Case {
    std::int64_t secs;
    const char* expected;
  };
  // The limits are the first second of year 0 and the last of year 9999, and one second beyond
  // either is refused. Both lie outside what 64-bit nanoseconds since 1970 can hold, so these
  // values cannot pass through that unit.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1735787045, "2025-01-02T03:04:05Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {-62167219201, "error"},
      {253402300800, "error"},
      {std::numeric_limits<std::int64_t>::min(), "error"},
      {std::numeric_limits<std::int64_t>::max(), "error"},
  };
  for (const auto& c : cases) {
    auto text = format_rfc3339_unix_secs(c.secs);
    EXPECT_EQ(text ? *text : "error", c.expected) << c.secs;
  }
}

TEST(Time, ParsesRfc3339Forms) {
  struct Case {
    const char* text;
    const char* utc;
  };
  // The offset is subtracted to reach UTC: 05:04:05+02:00 is 03:04:05Z, and 23:34:05-03:30 passes
  // midnight into the next day. Digits after the ninth are dropped, and the leap second 23:59:60
  // becomes the following midnight.
  const Case cases[] = {
      {"2025-01-02T03:04:05Z", "2025-01-02T03:04:05.000000000Z"},
      {"2025-01-02t03:04:05z", "2025-01-02T03:04:05.000000000Z"},
      {"2025-01-02 03:04:05Z", "2025-01-02T03:04:05.000000000Z"},
      {"2025-01-02T05:04:05+02:00", "2025-01-02T03:04:05.000000000Z"},
      {"2025-01-01T23:34:05-03:30", "2025-01-02T03:04:05.000000000Z"},
      {"2025-01-02T03:04:05.1Z", "2025-01-02T03:04:05.100000000Z"},
      {"2025-01-02T03:04:05.123456789987Z", "2025-01-02T03:04:05.123456789Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500000000Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000000000Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00.000000000Z"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().full_message();
    EXPECT_EQ(format_rfc3339(*parsed, FractionDigits::Nanos), c.utc) << c.text;
  }
  UtcTime now = std::chrono::system_clock::now();
  EXPECT_EQ(*parse_rfc3339(format_rfc3339(now, FractionDigits::Nanos)), now);
}

TEST(Time, ParseRefusesBadText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Text that is right as far as it goes ends prematurely; a wrong character in a required place
  // is invalid. So "05." lacks its digit, while "05.Z" has a wrong one there. The years 1600 and
  // 2300 are proper dates, but signed 64-bit nanoseconds since 1970 reach only from 1677 to 2262.
  const Case cases[] = {
      {"", "premature end of input"},
      {"+", "input contains invalid characters"},
      {"-", "input contains invalid characters"},
      {"2025-01-02", "premature end of input"},
      {"2025-01-02T03:04:05", "premature end of input"},
      {"2025-02-30T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2025-13-01T00:00:00Z", "input is out of range"},
      {"2025-00-01T00:00:00Z", "input is out of range"},
      {"2025-01-02T24:00:00Z", "input is out of range"},
      {"2025-01-02T03:60:00Z", "input is out of range"},
      {"2025-01-02T03:04:61Z", "input is out of range"},
      {"2025-01-02T03:04:05+24:00", "input is out of range"},
      {"2025-01-02T03:04:05Zx", "trailing input"},
      {"2025-01-02T03:04:05Z ", "trailing input"},
      {"2025-01-02T03:04:05.Z", "input contains invalid characters"},
      {"2025-01-02T03:04:05.", "premature end of input"},
      {"2025-01-02T03:04:05+0200", "input contains invalid characters"},
      {"2025-1-02T03:04:05Z", "input contains invalid characters"},
      {"2025-01-02X03:04:05Z", "input contains invalid characters"},
      {" 2025-01-02T03:04:05Z", "input contains invalid characters"},
      {"1600-01-01T00:00:00Z", "input is out of range"},
      {"2300-01-01T00:00:00Z", "input is out of range"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    EXPECT_EQ(parsed ? "ok" : parsed.error().full_message(), c.error) << c.text;
  }
}

TEST(Time, NowAgreesAcrossUnits) {
  // Milliseconds are read first, so the seconds read after them cannot be smaller unless the clock
  // is set back. The difference of one allows for a second boundary between the two calls.
  std::int64_t ms = now_unix_ms();
  std::int64_t secs = now_unix_secs();
  EXPECT_GT(secs, 1'700'000'000);
  EXPECT_LE(ms / 1000, secs);
  EXPECT_LE(secs - ms / 1000, 1);
}

TEST(Time, FormatsLocalTimeThroughTheTimeZone) {
  {
    ScopedEnv tz("TZ", "UTC");
    EXPECT_EQ(*format_local(0, "%Y-%m-%d %H:%M"), "1970-01-01 00:00");
  }
  // The POSIX form names the zone and its hours west of UTC, so it needs no zone files and has no
  // summer time: 0 becomes 19:00 on the day before.
  ScopedEnv tz("TZ", "EST5");
  EXPECT_EQ(*format_local(0, "%Y-%m-%d %H:%M %Z"), "1969-12-31 19:00 EST");
  // An empty result and one of 5000 bytes are the delicate cases with strftime, which returns 0
  // both for an empty output and for a buffer that is too small.
  EXPECT_EQ(*format_local(0, ""), "");
  EXPECT_EQ(format_local(0, std::string(5000, 'x'))->size(), 5000u);
  // The year of this time does not fit in the int that struct tm has for it, so there is no local
  // time to format.
  EXPECT_FALSE(format_local(std::numeric_limits<std::time_t>::max(), "%Y"));
}

}  // namespace
}  // namespace corvandel::util
