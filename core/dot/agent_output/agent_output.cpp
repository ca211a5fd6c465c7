/*
 * Turns an agent's printed output into typed values, with absence in place of errors. Output is
 * cut into lines, a line is parsed as JSON, and fields are looked up and converted to text, counts
 * or amounts. The lookups and converters take a pointer that may be null, so a missing field
 * passes through a chain of calls and comes out as no value. The lines and trimmed text are views
 * and stay valid only as long as the text they came from.
 */
#include "core/dot/agent_output/agent_output.h"

#include <cmath>
#include <limits>

#include "core/base/util/json.h"
#include "core/base/util/text.h"

namespace corvandel::dot::agent_output {

std::vector<std::string_view> lines(std::string_view output) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) {
      // What follows the last line feed is always a line, even when empty: "a\r\nb" gives "a" and
      // "b", "a\n" gives "a" and "", and empty output gives one empty line.
      out.push_back(output.substr(start));
      return out;
    }
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
}

std::optional<nlohmann::json> parse(std::string_view text) {
  // A blank line is no value; skipping it here spares building an error.
  if (util::trim(text).empty()) return std::nullopt;
  auto parsed = util::parse_strict(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string_view trim(std::string_view text) { return util::trim_unicode(text); }

std::optional<std::string> non_empty_text(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view text = trim(value->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::int64_t> count(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  // is_number_integer is also true for unsigned values, which need the range check below. A float
  // such as 3.0 matches neither branch and gives no value.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(n);
    }
  }
  return std::nullopt;
}

std::optional<double> number(const nlohmann::json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::int64_t> dollars_to_micros(double dollars) {
  // -0.0 counts as zero; NaN fails the comparison.
  if (!std::isfinite(dollars) || !(dollars >= 0.0)) return std::nullopt;
  // 0.0123456 dollars gives 12345.6 and rounds to 12346. A huge finite amount such as 1e305
  // overflows to infinity here, and the cap below catches it before the cast, which would be
  // undefined out of range.
  double micros = std::round(dollars * 1'000'000.0);
  // 2^63 is the first double past the signed range.
  if (micros >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(micros);
}

const nlohmann::json* member(const nlohmann::json* value, std::string_view key) {
  if (value == nullptr) return nullptr;
  return util::member(*value, key);
}

}  // namespace corvandel::dot::agent_output
