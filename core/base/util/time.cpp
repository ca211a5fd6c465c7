/*
 * Reads the clock and converts between instants and text. Parsing uses one reader object that
 * walks the text from left to right, takes the fields in order, then checks the date and clock
 * time and turns them, less the offset, into nanoseconds since 1970. Both UTC formatters split
 * their input into a day and a non-negative second of that day, share one routine for the layout
 * and add the "Z" themselves. Local time goes through the C library instead and follows the
 * process's TZ setting.
 */
#include "core/base/util/time.h"

#include <date/date.h>
#include <fmt/format.h>

#include "core/base/util/internal.h"

namespace corvandel::util {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kSecondsPerDay = 86400;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirstCalendarSecond = -62167219200;
constexpr std::int64_t kLastCalendarSecond = 253402300799;

// Needs `second_of_day` from 0 to 86399: 11045 is written as 03:04:05. The caller adds any
// fraction and the "Z".
std::string format_utc(date::sys_days day, std::int64_t second_of_day) {
  date::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), second_of_day / 3600,
                     second_of_day / 60 % 60, second_of_day % 60);
}

// The error texts follow the usual date-reader wording.
Error premature_end() { return Error::msg("premature end of input"); }
Error invalid_characters() { return Error::msg("input contains invalid characters"); }
Error out_of_range() { return Error::msg("input is out of range"); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Good for one read: the position only moves forward and is not reset. Each step starts where the
// one before it stopped, so the order of calls in read() is the grammar.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text) {}

  Result<UtcTime> read() {
    int year = TRY(number(4));
    TRY(expect("-"));
    int month = TRY(number(2));
    TRY(expect("-"));
    int day = TRY(number(2));
    TRY(expect("Tt "));
    int hour = TRY(number(2));
    TRY(expect(":"));
    int minute = TRY(number(2));
    TRY(expect(":"));
    int second = TRY(number(2));
    std::int64_t nanos = TRY(fraction());
    std::int64_t offset = TRY(offset_seconds());
    if (pos_ != text_.size()) return fail(Error::msg("trailing input"));

    date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                             date::day(static_cast<unsigned>(day))};
    // Second 60 is a leap second; it counts as the first second of the next minute.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return fail(out_of_range());
    std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
    // An offset east of UTC means the local clock is ahead, so it is subtracted:
    // 1970-01-01T02:00:00+02:00 is 7200 - 7200 = 0.
    std::int64_t unix_secs = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
    std::int64_t unix_nanos = 0;
    // A 64-bit count of nanoseconds reaches about 292 years either side of 1970, so a valid date
    // in the year 2300 still fails here.
    if (__builtin_mul_overflow(unix_secs, std::int64_t{1'000'000'000}, &unix_nanos) ||
        __builtin_add_overflow(unix_nanos, nanos, &unix_nanos)) {
      return fail(out_of_range());
    }
    return UtcTime(nanoseconds(unix_nanos));
  }

 private:
  Result<char> next() {
    if (pos_ >= text_.size()) return fail(premature_end());
    return text_[pos_++];
  }

  Result<void> expect(std::string_view allowed) {
    char c = TRY(next());
    if (allowed.find(c) == std::string_view::npos) return fail(invalid_characters());
    return {};
  }

  Result<int> number(int width) {
    int value = 0;
    for (int i = 0; i < width; ++i) {
      char c = TRY(next());
      if (!is_digit(c)) return fail(invalid_characters());
      value = value * 10 + (c - '0');
    }
    return value;
  }

  // ".123456789…" after the seconds, or nothing; digits past nine are dropped.
  Result<std::int64_t> fraction() {
    // Consumes nothing when there is no dot, leaving the character for offset_seconds().
    if (pos_ >= text_.size() || text_[pos_] != '.') return 0;
    ++pos_;
    std::int64_t nanos = 0;
    int count = 0;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      if (count < 9) nanos = nanos * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return fail(pos_ >= text_.size() ? premature_end() : invalid_characters());
    // Scales short fractions to nanoseconds: ".5" leaves 5 with a count of 1, and eight rounds
    // make it 500000000. With nine or more digits the loop does not run.
    for (; count < 9; ++count) nanos *= 10;
    return nanos;
  }

  // The offset east of UTC in seconds.
  Result<std::int64_t> offset_seconds() {
    char sign = TRY(next());
    if (sign == 'Z' || sign == 'z') return 0;
    if (sign != '+' && sign != '-') return fail(invalid_characters());
    int hours = TRY(number(2));
    TRY(expect(":"));
    int minutes = TRY(number(2));
    if (hours > 23 || minutes > 59) return fail(out_of_range());
    // "-05:30" gives 18000 + 1800 = 19800, returned as -19800.
    std::int64_t offset = hours * 3600 + minutes * 60;
    return sign == '-' ? -offset : offset;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::int64_t now_unix_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::int64_t now_unix_secs() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<seconds>(since_epoch).count();
}

std::uint64_t now_unix_secs_unsigned() {
  const std::int64_t now = now_unix_secs();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

std::string format_rfc3339(UtcTime time, FractionDigits digits) {
  // Flooring keeps the rest of the day non-negative before 1970: one nanosecond before the epoch
  // becomes 1969-12-31 with 23:59:59.999999999 left over.
  auto day = date::floor<date::days>(time);
  auto since_midnight = time - day;
  auto whole = std::chrono::floor<seconds>(since_midnight);
  std::string out = format_utc(day, whole.count());
  int width = static_cast<int>(digits);
  if (width > 0) {
    std::int64_t nanos = (since_midnight - whole).count();
    std::int64_t divisor = 1;
    // For three digits the divisor is 1000000, so 5000000 ns becomes 5, padded with zeros to
    // ".005".
    for (int i = width; i < 9; ++i) divisor *= 10;
    out += fmt::format(".{:0{}}", nanos / divisor, width);
  }
  out += 'Z';
  return out;
}

Result<std::string> format_rfc3339_unix_secs(std::int64_t unix_secs) {
  if (unix_secs < kFirstCalendarSecond || unix_secs > kLastCalendarSecond) {
    return fail(Error::msg("time is outside the calendar range"));
  }
  // Floor division: times before the epoch belong to the earlier day.
  std::int64_t days = unix_secs / kSecondsPerDay;
  std::int64_t second_of_day = unix_secs % kSecondsPerDay;
  // For -1 the division gives day 0 and remainder -1, corrected to day -1 and second 86399:
  // 1969-12-31T23:59:59.
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  return format_utc(date::sys_days(date::days(days)), second_of_day) + 'Z';
}

Result<UtcTime> parse_rfc3339(std::string_view text) { return Rfc3339Reader(text).read(); }

Result<std::string> format_local(std::time_t time, const std::string& format) {
  // localtime_r need not notice a changed TZ on its own.
  tzset();
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) return fail(Error::msg("time is outside the calendar range"));
  // strftime returns 0 both for "too small" and for an empty result; a
  // trailing blank tells the two apart.
  std::string pattern = format + ' ';
  std::string out(pattern.size() * 4 + 64, '\0');
  while (true) {
    std::size_t written = std::strftime(out.data(), out.size(), pattern.c_str(), &local);
    if (written > 0) {
      // Drops the added blank; an empty format writes just that blank and so returns an empty
      // string.
      out.resize(written - 1);
      return out;
    }
    // With the blank in the pattern, 0 means the buffer was too small, so it doubles until its
    // size has passed 1 MiB.
    if (out.size() > (1u << 20)) return fail(Error::msg("formatted time is too long"));
    out.resize(out.size() * 2);
  }
}

}  // namespace corvandel::util
