// Wall-clock time: the current Unix time and RFC 3339 in UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/util/error.h"

namespace corvandel::util {

// A UTC instant with nanoseconds; covers the years 1677 to 2262.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Fractional digits written after the seconds.
enum class FractionDigits { None = 0, Millis = 3, Micros = 6, Nanos = 9 };

std::int64_t now_unix_ms();
std::int64_t now_unix_secs();
// Whole seconds since the epoch as records keep them: 0 before it.
std::uint64_t now_unix_secs_unsigned();

// "2025-01-02T03:04:05.678Z": UTC, exactly the given number of fractional
// digits (truncated, never rounded), "Z".
std::string format_rfc3339(UtcTime time, FractionDigits digits);

// "2025-01-02T03:04:05Z" for whole Unix seconds; fails outside the years
// 0000 to 9999.
[[nodiscard]] Result<std::string> format_rfc3339_unix_secs(std::int64_t unix_secs);

// Reads an RFC 3339 date and time: "T", "t" or a space between date and
// time, any number of fractional digits (those past nanoseconds are
// dropped), "Z", "z" or a "+hh:mm"/"-hh:mm" offset. Refuses impossible
// dates (February 30), fields out of range, trailing text, and instants
// outside UtcTime's range.
[[nodiscard]] Result<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace corvandel::util
