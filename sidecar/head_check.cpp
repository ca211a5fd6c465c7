#include "sidecar/head_check.h"

#include <algorithm>
#include <string>

#include "core/base/util/text.h"

namespace corvandel::sidecar {

namespace {

HeadCheck refused_head(const ErrorAnswer& answer) { return HeadCheck{HeadCheck::State::Refused, answer}; }

// The library decodes the path and keeps it, as the method, as a C
// string: a NUL would cut it there. The arguments keep their length.
std::optional<ErrorAnswer> check_request_line(std::string_view line) {
  if (line.size() > kMaxRequestLineBytes) return kRequestLineTooLong;
  if (line.find('\0') != std::string_view::npos) return kNulInHead;
  const std::string before_query = util::percent_decode(line.substr(0, line.find('?')));
  if (before_query.find('\0') != std::string::npos) return kNulInHead;
  return std::nullopt;
}

// As the library reads it: the name exactly as written before the colon,
// the value with its leading blanks dropped.
bool is_content_length_name(std::string_view name) { return util::equals_ignoring_ascii_case(name, "Content-Length"); }

bool is_decimal_length(std::string_view value) {
  value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
  return !value.empty() && value.front() != '+' && util::parse_unsigned_decimal(value).has_value();
}

std::optional<ErrorAnswer> check_header_line(std::string_view line, bool& length_seen) {
  if (line.front() == ' ' || line.front() == '\t') return kBadHeaderLine;  // folded onto the line before
  if (line.find('\0') != std::string_view::npos) return kNulInHead;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return kBadHeaderLine;
  if (!is_content_length_name(line.substr(0, colon))) return std::nullopt;
  if (length_seen || !is_decimal_length(line.substr(colon + 1))) return kBadContentLength;
  length_seen = true;
  return std::nullopt;
}

}  // namespace

HeadCheck check_head(std::string_view arrived) {
  bool request_line_seen = false;
  bool length_seen = false;
  std::size_t headers = 0;
  for (std::size_t at = 0;;) {
    const std::size_t end = arrived.find('\n', at);
    if (end == std::string_view::npos) {
      if (!request_line_seen && arrived.size() - at > kMaxRequestLineBytes) return refused_head(kRequestLineTooLong);
      if (arrived.size() > kMaxHeadBytes) return refused_head(kHeadTooLarge);
      return HeadCheck{HeadCheck::State::Incomplete, std::nullopt};
    }
    std::string_view line = arrived.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    at = end + 1;
    std::optional<ErrorAnswer> refusal;
    if (!request_line_seen) {
      if (line.empty()) continue;
      refusal = check_request_line(line);
      request_line_seen = true;
    } else if (at > kMaxHeadBytes || (!line.empty() && ++headers > kMaxHeaders)) {
      refusal = kHeadTooLarge;
    } else if (line.empty()) {
      return HeadCheck{HeadCheck::State::Whole, std::nullopt};
    } else {
      refusal = check_header_line(line, length_seen);
    }
    if (refusal) return refused_head(*refusal);
  }
}

}  // namespace corvandel::sidecar
