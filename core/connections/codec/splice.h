// Text edits as replacements of byte ranges of the original text, applied
// in one pass so that every byte outside them stays as it was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::connections::codec::detail {

struct Splice {
  size_t begin;
  size_t end;
  std::string text;
};

// Insertions at one place keep the order they were added in and come
// before a removal starting there; removals may overlap one another (they
// share the blanks between neighbours). Any other overlap fails with
// `failure`.
[[nodiscard]] Result<std::string> apply_splices(std::string_view text, std::vector<Splice> splices,
                                                std::string_view failure);

// What a set of splices covers in the original text: from `low` to `high`,
// and how much longer the text grows (negative when it shrinks).
struct SpliceSpan {
  size_t low;
  size_t high;
  std::ptrdiff_t growth;
};
SpliceSpan span_of(std::string_view text, const std::vector<Splice>& splices);

// The start of the line holding `pos`.
size_t line_start(std::string_view text, size_t pos);
// Past the line break of the line holding `pos` (the text's end on the
// last line).
size_t line_end(std::string_view text, size_t pos);
// "\r\n" when the text's first line break is one, else "\n".
std::string newline_of(std::string_view text);

}  // namespace corvandel::connections::codec::detail
