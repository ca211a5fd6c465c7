/*
 * Turns semantic version texts into numbers and identifier lists, prints them back and orders two
 * of them. Parsing cuts off the build part, then the pre-release, and what remains must be exactly
 * three numbers. The comparison relies on parse having refused leading zeros and empty
 * identifiers, so a Version filled in by hand must keep those rules too.
 */
#include "src/updater/version.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include <fmt/format.h>

namespace corvandel::updater {
namespace {

bool is_digits(std::string_view text) {
  // The empty test is needed because all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_identifier_char);
}

// Keeps empty parts, so "1..2" gives "1", "" and "2", and an empty text gives one empty part; the
// callers' checks then refuse them. The views point into the given text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// A numeric part: digits, no leading zero, fits 64 bits.
bool read_number(std::string_view text, std::uint64_t& out) {
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 still passes and gives the 64-bit maximum, while for digit 6
    // the bound drops to 1844674407370955160 and the number is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// Leading zeros matter only in all-digit identifiers: "0" and "01a" pass, "01" does not.
bool valid_prerelease(std::string_view identifier) {
  if (!is_identifier(identifier)) return false;
  return !is_digits(identifier) || identifier.size() == 1 || identifier[0] != '0';
}

// Numbers stay text, so one too long for 64 bits still compares: "9" is below "10" by length, "10"
// below "12" by characters.
std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  bool a_number = is_digits(a), b_number = is_digits(b);
  if (a_number && b_number) {
    // Without leading zeros, the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  auto invalid = [&] { return fail(fmt::format("\"{}\" is not a semantic version", text)); };
  Version version;
  std::string_view rest = text;
  // The build part goes first because it may contain '-': in "1.2.3+a-b" the dash must not start a
  // pre-release.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (std::string_view identifier : split_dots(build)) {
      if (!is_identifier(identifier)) return invalid();
    }
    version.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates; "1.0.0-rc-1.2" has the identifiers "rc-1" and "2".
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view identifier : split_dots(rest.substr(dash + 1))) {
      if (!valid_prerelease(identifier)) return invalid();
      version.prerelease.emplace_back(identifier);
    }
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> core = split_dots(rest);
  if (core.size() != 3 || !read_number(core[0], version.major) || !read_number(core[1], version.minor) ||
      !read_number(core[2], version.patch)) {
    return invalid();
  }
  return version;
}

// For a parsed version this gives the parsed text again, as parse accepts a single spelling of
// each number.
std::string Version::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < prerelease.size(); ++i) out += (i == 0 ? "-" : ".") + prerelease[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0) {
    return order;
  }
  bool a_release = a.prerelease.empty(), b_release = b.prerelease.empty();
  // Decided before the lists are compared, because the length rule at the end would rank 1.0.0
  // below 1.0.0-rc.1.
  if (a_release || b_release) {
    if (a_release == b_release) return std::strong_ordering::equal;
    return a_release ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  std::size_t shared = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (auto order = compare_identifiers(a.prerelease[i], b.prerelease[i]); order != 0) return order;
  }
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace corvandel::updater
