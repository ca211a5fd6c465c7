#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include "core/agents/limits/detection.h"
#include "core/base/util/text.h"

namespace corvandel::limits {

namespace {

constexpr std::uint64_t kMillisThreshold = 10'000'000'000;
constexpr std::int64_t kDay = 86'400;


const util::Regex& unix_ts_pattern() {
  static const util::Regex pattern = util::Regex::compile_builtin(R"(\|\s*(\d{10,13})\b)", "statically valid unix ts pattern");
  return pattern;
}

const util::Regex& clock_pattern() {
  static const util::Regex pattern = util::Regex::compile_builtin(R"((?i)resets?\s+(?:at\s+)?(\d{1,2})(?::(\d{2}))?\s*(am|pm)?)",
                                                  "statically valid clock reset pattern");
  return pattern;
}

// ASCII decimal digits only; none on overflow or any other character.
std::optional<std::uint64_t> parse_decimal(std::optional<std::string_view> digits) {
  if (!digits || digits->empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A wall-clock reading in the local time zone.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool operator==(const LocalTime&) const = default;
};

std::optional<std::tm> local_tm(std::int64_t unix_secs) {
  const auto time = static_cast<std::time_t>(unix_secs);
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) return std::nullopt;
  return local;
}

LocalTime reading_of(const std::tm& local) {
  return {local.tm_year, local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

// The one instant that the local clock shows as `reading`; none when a
// daylight-saving change skips that reading or shows it twice.
std::optional<std::int64_t> single_instant(const LocalTime& reading) {
  std::tm as_utc{};
  as_utc.tm_year = reading.year;
  as_utc.tm_mon = reading.month;
  as_utc.tm_mday = reading.day;
  as_utc.tm_hour = reading.hour;
  as_utc.tm_min = reading.minute;
  as_utc.tm_sec = reading.second;
  const std::int64_t wall = timegm(&as_utc);

  // The offsets in force a day either side cover any change near the
  // reading; each one that maps back to the reading gives an instant.
  std::vector<std::int64_t> instants;
  for (std::int64_t probe : {wall - kDay, wall, wall + kDay}) {
    const auto probed = local_tm(probe);
    if (!probed) continue;
    const std::int64_t candidate = wall - probed->tm_gmtoff;
    const auto shown = local_tm(candidate);
    if (!shown || !(reading_of(*shown) == reading)) continue;
    bool known = false;
    for (std::int64_t instant : instants) known = known || instant == candidate;
    if (!known) instants.push_back(candidate);
  }
  if (instants.size() != 1) return std::nullopt;
  return instants.front();
}

// The local time of `now` with its hour, then its minute, then its second
// replaced, each step required to name one instant.
std::optional<std::int64_t> today_at(std::int64_t now, int hour, int minute) {
  const auto local = local_tm(now);
  if (!local) return std::nullopt;
  LocalTime reading = reading_of(*local);
  reading.hour = hour;
  if (!single_instant(reading)) return std::nullopt;
  reading.minute = minute;
  if (!single_instant(reading)) return std::nullopt;
  reading.second = 0;
  return single_instant(reading);
}

}  // namespace

std::optional<std::uint64_t> unix_ts_reset(std::string_view text) {
  const auto match = unix_ts_pattern().find(text);
  if (!match) return std::nullopt;
  const auto value = parse_decimal(match->group(1));
  if (!value) return std::nullopt;
  return *value > kMillisThreshold ? *value / 1000 : *value;
}

std::optional<std::uint64_t> clock_reset(std::string_view text, std::uint64_t now) {
  const auto match = clock_pattern().find(text);
  if (!match) return std::nullopt;
  auto hour = parse_decimal(match->group(1));
  if (!hour) return std::nullopt;
  const std::uint64_t minute = parse_decimal(match->group(2)).value_or(0);
  if (const auto meridiem = match->group(3)) {
    *hour = *hour % 12 + (util::ascii_lower(*meridiem) == "pm" ? 12 : 0);
  }
  if (*hour > 23 || minute > 59) return std::nullopt;

  if (now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - kDay)) return std::nullopt;
  const auto now_secs = static_cast<std::int64_t>(now);
  // localtime_r need not notice a changed TZ on its own.
  tzset();
  auto reset = today_at(now_secs, static_cast<int>(*hour), static_cast<int>(minute));
  if (!reset) return std::nullopt;
  if (*reset <= now_secs) *reset += kDay;
  return *reset < 0 ? 0 : static_cast<std::uint64_t>(*reset);
}

}  // namespace corvandel::limits
