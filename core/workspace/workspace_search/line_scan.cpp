#include "core/workspace/workspace_search/line_scan.h"

#include <string.h>

#include <algorithm>

#include "core/base/util/text.h"
#include "core/base/util/unicode.h"

namespace corvandel::workspace_search::internal {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::size_t utf16_units(char32_t c) { return c >= 0x10000 ? 2 : 1; }

// One line of the document in both forms: as stored and as compared.
struct Line {
  std::size_t start = 0;     // in the original text
  std::size_t end = 0;       // its line feed, or the end
  std::size_t cmp_start = 0;  // in the compared text
  std::size_t cmp_end = 0;
  std::uint64_t number = 1;
};

std::size_t line_end(std::string_view text, std::size_t from) {
  const void* found = ::memchr(text.data() + from, '\n', text.size() - from);
  return found ? static_cast<const char*>(found) - text.data() : text.size();
}

// Without the carriage return that ends a line before its line feed.
std::size_t without_return(std::string_view text, std::size_t start, std::size_t end) {
  return end > start && text[end - 1] == '\r' ? end - 1 : end;
}

// UTF-16 units of the original line before the match, which starts
// `lowered_offset` bytes into the lowered line: the characters counted are
// those whose lower-case forms begin before it.
std::size_t units_before(std::string_view line, std::size_t lowered_offset, bool same_lengths) {
  std::size_t units = 0;
  std::size_t lowered = 0;
  std::size_t i = 0;
  while (i < line.size() && lowered < lowered_offset) {
    const std::size_t begin = i;
    const char32_t c = util::next_code_point(line, i);
    lowered += same_lengths || c < 0x80 ? i - begin : util::unicode_lower(line.substr(begin, i - begin)).size();
    units += utf16_units(c);
  }
  return units;
}

std::string first_characters(std::string_view line, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < limit && i < line.size(); ++count) util::next_code_point(line, i);
  return std::string(line.substr(0, i));
}

}  // namespace

Result<bool> scan_lines(std::string_view path, std::string_view content, const Needle& needle,
                        const IsCancelled& is_cancelled, std::vector<SearchMatch>& matches) {
  // Lower-casing keeps line feeds and carriage returns where they are, so
  // the lowered text has the same lines as the original.
  std::string lowered;
  const bool lower = !needle.case_sensitive;
  const bool same_lengths = !lower || is_ascii(content);
  if (lower) lowered = util::unicode_lower(content);
  const std::string_view compared = lower ? std::string_view(lowered) : content;

  Line line;
  line.end = line_end(content, 0);
  line.cmp_end = line_end(compared, 0);
  std::size_t from = 0;  // where the next search in the compared text starts
  while (from < compared.size()) {
    if (is_cancelled()) return fail("Search cancelled");
    const void* hit = ::memmem(compared.data() + from, compared.size() - from, needle.text.data(), needle.text.size());
    if (hit == nullptr) return false;
    const std::size_t at = static_cast<const char*>(hit) - compared.data();
    while (at > line.cmp_end) {  // move to the hit's line
      line.start = line.end + 1;
      line.cmp_start = line.cmp_end + 1;
      line.end = line_end(content, line.start);
      line.cmp_end = line_end(compared, line.cmp_start);
      ++line.number;
    }
    if (at + needle.text.size() > without_return(compared, line.cmp_start, line.cmp_end)) {
      from = at + 1;  // runs past the line's end: not a match on this line
      continue;
    }
    const std::string_view original = content.substr(line.start, without_return(content, line.start, line.end) - line.start);
    SearchMatch match;
    match.path = std::string(path);
    match.line = line.number;
    match.column = 1 + units_before(original, at - line.cmp_start, same_lengths);
    match.text = first_characters(original, kLineTextLimit);
    matches.push_back(std::move(match));
    from = line.cmp_end + 1;
    if (matches.size() >= kMatchLimit) return from < compared.size();
  }
  return false;
}

}  // namespace corvandel::workspace_search::internal
