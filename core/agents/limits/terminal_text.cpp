#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/agents/limits/detection.h"

namespace corvandel::limits {

namespace {

constexpr char kEsc = '\x1b';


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

bool is_csi_parameter(char c) { return (c >= '0' && c <= '9') || c == ';' || c == '?'; }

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

// The length of the UTF-8 sequence a lead byte starts, with the allowed
// range of its second byte; 0 for bytes that start no sequence.
std::size_t sequence_length(unsigned char lead, unsigned char& low, unsigned char& high) {
  low = 0x80;
  high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    return 4;
  }
  return 0;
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

std::size_t unfinished_char_length(std::string_view bytes) {
  for (std::size_t tail = 1; tail <= 3 && tail <= bytes.size(); ++tail) {
    const std::size_t start = bytes.size() - tail;
    const auto lead = static_cast<unsigned char>(bytes[start]);
    if ((lead & 0xC0) == 0x80) continue;
    unsigned char low = 0, high = 0;
    const std::size_t length = sequence_length(lead, low, high);
    if (length <= tail) return 0;
    for (std::size_t k = 1; k < tail; ++k) {
      const auto next = static_cast<unsigned char>(bytes[start + k]);
      const unsigned char min = k == 1 ? low : 0x80;
      const unsigned char max = k == 1 ? high : 0xBF;
      if (next < min || next > max) return 0;
    }
    return tail;
  }
  return 0;
}

}  // namespace corvandel::limits
