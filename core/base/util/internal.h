// Internal to the util module (and its tests): helpers of its files that no
// other module uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::util {

// Refuses characters outside the URL-safe alphabet ("=" included) and a
// length that leaves a remainder of 1 when divided by 4.
[[nodiscard]] Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// Drops "." and applies ".." without touching the file system.
std::filesystem::path lexical_normalize(const std::filesystem::path& path);

// fmt_age as of `now`.
std::string fmt_age_at(std::chrono::system_clock::time_point time,
                       std::chrono::system_clock::time_point now);

// The host of an http, https, ws, wss or ftp URL as browsers read it, or
// the parser's reason ("invalid international domain name", "invalid
// domain character", "invalid IPv4 address", "invalid IPv6 address").
[[nodiscard]] Result<std::string> special_host(std::string_view text);
// The text between an IPv6 address's brackets, written back compressed
// and bracketed.
[[nodiscard]] Result<std::string> ipv6_host(std::string_view inside_brackets);

// The value of a hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// strftime of the local time (the TZ environment variable or the system's
// zone); fails when the time has no local calendar form.
[[nodiscard]] Result<std::string> format_local(std::time_t time, const std::string& format);

}  // namespace corvandel::util
