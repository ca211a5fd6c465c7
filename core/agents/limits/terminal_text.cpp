#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/agents/limits/detection.h"

namespace corvandel::limits {

namespace {



const util::Regex& redraw_pattern() {
  static const util::Regex pattern = util::Regex::compile_builtin(R"(\x1b\[[0-9;?]*[GHfJK])", "statically valid redraw csi pattern");
  return pattern;
}

const util::Regex& ansi_pattern() {
  static const util::Regex pattern =
      util::Regex::compile_builtin(R"(\x1b(?:\[[0-9;?]*[A-Za-z]|\][^\x07\x1b]*(?:\x07|\x1b\\)|[()][A-Za-z0-9]|[=>]))",
                   "statically valid ansi escape pattern");
  return pattern;
}


// Whether `sequence` (starting with ESC) can still grow into an escape
// sequence that strip_ansi removes.
bool is_unfinished_escape(std::string_view sequence) {
  if (sequence.size() == 1) return true;
  std::string_view rest = sequence.substr(2);
  switch (sequence[1]) {
    case '[':
      for (char c : rest) {
        if (!is_csi_parameter(c)) return false;
      }
      return true;
    case ']': return rest.find_first_of("\x07\x1b") == std::string_view::npos;
    case '(':
    case ')': return rest.empty();
    default: return false;
  }
}

}  // namespace

std::string split_redraws(std::string_view text) { return redraw_pattern().replace_all(text, "\n"); }

std::string strip_ansi(std::string_view text) { return ansi_pattern().replace_all(split_redraws(text), ""); }

std::string_view without_unfinished_escape(std::string_view text) {
  // An unfinished OSC may end in the ESC of its terminator, so look again
  // after each cut.
  for (std::size_t esc = text.rfind(kEsc); esc != std::string_view::npos; esc = text.rfind(kEsc)) {
    if (!is_unfinished_escape(text.substr(esc))) break;
    text = text.substr(0, esc);
  }
  return text;
}

}  // namespace corvandel::limits
