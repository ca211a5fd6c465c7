/*
 * Rebuilds a text by sorting its edits and copying the gaps between them behind one cursor; the
 * other helpers measure edits and find line bounds. Offsets refer to the unedited text throughout,
 * so no edit shifts another. An offset past the text's end makes `substr` throw.
 */
#include "core/connections/codec/splice.h"

#include <algorithm>

namespace corvandel::connections::codec::detail {

Result<std::string> apply_splices(std::string_view text, std::vector<Splice> splices, std::string_view failure) {
  std::stable_sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) {
    if (a.begin != b.begin) return a.begin < b.begin;
    return (a.end == a.begin) && (b.end != b.begin);
  });
  std::string out;
  out.reserve(text.size() + 256);
  size_t cursor = 0;
  bool removing = false;
  for (const auto& splice : splices) {
    bool removal = splice.text.empty();
    if (splice.begin < cursor) {
      // Removals of 2–6 and 4–9 merge: the cursor moves from 6 to 9. An insertion strictly inside
      // a removed range fails.
      if (!removing || !removal) return fail(std::string(failure));
      cursor = std::max(cursor, splice.end);
      continue;
    }
    out.append(text.substr(cursor, splice.begin - cursor));
    out += splice.text;
    cursor = splice.end;
    removing = removal;
  }
  out.append(text.substr(cursor));
  return out;
}

SpliceSpan span_of(std::string_view text, const std::vector<Splice>& splices) {
  // With no splices, `low` stays at the text's size and `high` at 0, so callers must rule out an
  // empty list first.
  SpliceSpan span{text.size(), 0, 0};
  for (const Splice& splice : splices) {
    span.low = std::min(span.low, splice.begin);
    span.high = std::max(span.high, splice.end);
    span.growth +=
        static_cast<std::ptrdiff_t>(splice.text.size()) - static_cast<std::ptrdiff_t>(splice.end - splice.begin);
  }
  return span;
}

size_t line_start(std::string_view text, size_t pos) {
  if (pos == 0) return 0;
  // Searching from `pos - 1` keeps a `pos` on a line break in the line it ends; at 0 the
  // subtraction would wrap.
  size_t newline = text.rfind('\n', pos - 1);
  return newline == std::string_view::npos ? 0 : newline + 1;
}

size_t line_end(std::string_view text, size_t pos) {
  size_t newline = text.find('\n', pos);
  return newline == std::string_view::npos ? text.size() : newline + 1;
}

std::string newline_of(std::string_view text) {
  size_t newline = text.find('\n');
  return newline != std::string_view::npos && newline > 0 && text[newline - 1] == '\r' ? "\r\n" : "\n";
}

}  // namespace corvandel::connections::codec::detail
