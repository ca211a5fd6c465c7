#include "core/base/util/json_output.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/util/text.h"

namespace corvandel::util {

namespace {

std::optional<nlohmann::json> parse_whole(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Lines split at "\n", each without a "\r" before its newline; a final
// newline opens no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return lines;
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
    return parse_whole(joined);
  }
  return std::nullopt;
}

}  // namespace corvandel::util
