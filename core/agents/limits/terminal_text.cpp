#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/agents/limits/detection.h"

namespace corvandel::limits {

namespace {



// The end of the parameters of a CSI whose parameters start at `at`.
std::size_t csi_parameters_end(std::string_view text, std::size_t at) {
  while (at < text.size() && is_csi_parameter(text[at])) ++at;
  return at;
}

// Where an OSC's body that starts at `at` ends: its BEL, or the ESC of its
// ST or of whatever cuts it short; npos when neither has come yet. A loop
// of its own: a find_first_of of two bytes calls memchr once per byte.
std::size_t osc_body_end(std::string_view text, std::size_t at) {
  for (; at < text.size(); ++at) {
    if (text[at] == '\x07' || text[at] == kEsc) return at;
  }
  return std::string_view::npos;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_letter_or_digit(char c) { return is_letter(c) || (c >= '0' && c <= '9'); }

// The length of the escape sequence strip_ansi removes at `at` (an ESC),
// 0 when none starts there: a CSI ending in a letter, an OSC ended by BEL
// or ST, a character set choice, or a keypad mode.
std::size_t escape_length(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return 0;
  const char kind = text[at + 1];
  if (kind == '[') {
    const std::size_t end = csi_parameters_end(text, at + 2);
    return end < text.size() && is_letter(text[end]) ? end + 1 - at : 0;
  }
  if (kind == ']') {
    const std::size_t end = osc_body_end(text, at + 2);
    if (end == std::string_view::npos) return 0;
    if (text[end] == '\x07') return end + 1 - at;
    return end + 1 < text.size() && text[end + 1] == '\\' ? end + 2 - at : 0;
  }
  if (kind == '(' || kind == ')') return at + 2 < text.size() && is_letter_or_digit(text[at + 2]) ? 3 : 0;
  return kind == '=' || kind == '>' ? 2 : 0;
}

// What an escape sequence at an ESC turns into: its length (0 when none
// starts there) and the text that replaces it.
struct Replaced {
  std::size_t length = 0;
  std::string_view with;
};

// Appends the text with each escape sequence that `at_escape` finds replaced.
template <class AtEscape>
void replace_escapes(std::string& out, std::string_view text, AtEscape at_escape) {
  std::size_t copied = 0;
  for (std::size_t esc = text.find(kEsc); esc != std::string_view::npos; esc = text.find(kEsc, esc)) {
    const auto [n, replacement] = at_escape(text, esc);
    if (n == 0) {
      ++esc;
      continue;
    }
    out.append(text.substr(copied, esc - copied)).append(replacement);
    esc += n;
    copied = esc;
  }
  out.append(text.substr(copied));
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
    case ']': return osc_body_end(rest, 0) == std::string_view::npos;
    case '(':
    case ')': return rest.empty();
    default: return false;
  }
}

}  // namespace

std::size_t redraw_length(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || text[at] != kEsc || text[at + 1] != '[') return 0;
  const std::size_t end = csi_parameters_end(text, at + 2);
  if (end >= text.size()) return 0;
  switch (text[end]) {
    case 'G':
    case 'H':
    case 'f':
    case 'J':
    case 'K': return end + 1 - at;
    default: return 0;
  }
}

namespace {

// Each redraw replaced by a line feed, appended to `out`.
void append_redraws_split(std::string& out, std::string_view text) {
  replace_escapes(out, text, [](std::string_view all, std::size_t at) { return Replaced{redraw_length(all, at), "\n"}; });
}

}  // namespace

std::string split_redraws(std::string_view text) {
  std::string out;
  append_redraws_split(out, text);
  return out;
}

void append_stripped(std::string& out, std::string_view text) {
  if (text.find(kEsc) == std::string_view::npos) {
    out.append(text);
    return;
  }
  const auto escape = [](std::string_view all, std::size_t at) { return Replaced{escape_length(all, at), ""}; };
  // Only an OSC's body can reach across a redraw, so without one both
  // steps are taken in one pass.
  if (text.find("\x1b]") != std::string_view::npos) {
    // A buffer kept per thread: this runs for most chunks of a title
    // being redrawn, and a new string each time cost more than the rest.
    thread_local std::string split;
    split.clear();
    append_redraws_split(split, text);
    replace_escapes(out, split, escape);
    return;
  }
  replace_escapes(out, text, [&](std::string_view all, std::size_t at) {
    const std::size_t redraw = redraw_length(all, at);
    return redraw > 0 ? Replaced{redraw, "\n"} : escape(all, at);
  });
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  append_stripped(out, text);
  return out;
}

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
