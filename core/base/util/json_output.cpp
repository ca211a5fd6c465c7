/*
 * Parses the trimmed text in one go and, only if that fails, splits it into lines and parses again
 * from a likely start.
 */
#include "core/base/util/json_output.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/text.h"

namespace corvandel::util {

namespace {

std::optional<nlohmann::json> parse_whole(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error comes back as a discarded value; a literal `null` is a
  // real result.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool opens_json(std::string_view line) {
  std::string_view start = trim_unicode(line);
  return start.starts_with('[') || start.starts_with('{');
}

}  // namespace

std::optional<nlohmann::json> parse_json_output(std::string_view text) {
  if (auto whole = parse_whole(trim_unicode(text))) return whole;
  std::vector<std::string_view> lines = split_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!opens_json(lines[i])) continue;
    std::string joined;
    for (size_t k = i; k < lines.size(); ++k) {
      if (k > i) joined += '\n';
      joined += lines[k];
    }
    // The first candidate line decides: lines `log`, `{}`, `done` give none, since text after the
    // value fails the parse.
    return parse_whole(joined);
  }
  return std::nullopt;
}

}  // namespace corvandel::util
