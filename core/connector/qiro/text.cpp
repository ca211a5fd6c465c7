/*
 * Reduces Markdown to plain text in two passes over the lines. The first drops fence lines, copies
 * fenced lines unchanged and passes the others through strip_line_marks and then inline_rules. The
 * second limits runs of blank lines, which can be counted only after the first pass because
 * removing marks and fences creates new ones.
 */
#include <string>
#include <vector>

#include "core/base/util/text.h"
#include "core/connector/qiro/qiro.h"

namespace corvandel::connector::qiro::text {

namespace {

// Markdown written by people and agents may indent with any Unicode space.
std::string_view trim_spaces(std::string_view text) { return util::trim_unicode(text); }

// "[label](address)" (or "![label](address)") at `at`: appends its plain
// form and moves `at` past it; false when it is no link.
bool take_link(std::string_view line, size_t& at, std::string& out) {
  // Nothing is written to out or at until the whole link has been matched, so after false the
  // caller can treat the character as ordinary text.
  const size_t open = line[at] == '!' ? at + 1 : at;
  if (open >= line.size() || line[open] != '[') return false;
  const size_t close = line.find(']', open + 1);
  if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != '(') return false;
  const size_t address_start = close + 2;
  if (address_start >= line.size()) return false;
  // The first closing parenthesis ends the address. For [a](b(c)) the address is b(c, which gives
  // "a (b(c)", and the caller then copies the last parenthesis.
  const size_t address_end = line.find(')', address_start);
  if (address_end == std::string_view::npos) return false;
  const std::string_view label = line.substr(open + 1, close - open - 1);
  const std::string_view address = line.substr(address_start, address_end - address_start);
  if (label.empty()) {
    out += address;
  } else if (address.empty()) {
    out += label;
  } else {
    out += label;
    out += " (";
    out += address;
    out += ')';
  }
  at = address_end + 1;
  return true;
}

std::string inline_rules(std::string_view line) {
  std::string out;
  size_t at = 0;
  while (at < line.size()) {
    const char c = line[at];
    // A bracket or exclamation mark that opens no link falls through and is copied.
    if ((c == '[' || c == '!') && take_link(line, at, out)) continue;
    if (c == '`') {
      ++at;
    } else if ((c == '*' || c == '_') && at + 1 < line.size() && line[at + 1] == c) {
      at += 2;
    } else if ((c == '*' || c == '_') && line.find(c, at + 1) != std::string_view::npos) {
      ++at;
    } else {
      out += c;
      ++at;
    }
  }
  return out;
}

// The order lets marks combine: "> - item" loses the quote mark and then the list mark, and "## 1.
// Intro" becomes "Intro".
std::string_view strip_line_marks(std::string_view text) {
  if (text.starts_with('#')) {
    while (text.starts_with('#')) text.remove_prefix(1);
    text = trim_spaces(text);
  }
  if (text.starts_with('>')) text = trim_spaces(text.substr(1));
  if (text.starts_with("- ") || text.starts_with("* ")) return text.substr(2);
  const size_t dot = text.find(". ");
  // A dot at position 0 is excluded because the digit test would pass with no digits at all. "10.
  // x" becomes "x", while "v1. x" stays.
  if (dot != std::string_view::npos && dot > 0) {
    bool digits = true;
    for (size_t i = 0; i < dot; ++i) digits = digits && text[i] >= '0' && text[i] <= '9';
    if (digits) text.remove_prefix(dot + 2);
  }
  return text;
}

bool blank(std::string_view line) { return trim_spaces(line).empty(); }

}  // namespace

std::string markdown_to_plain(std::string_view text) {
  std::string converted;
  bool fenced = false;
  for (std::string_view line : util::split_lines(text)) {
    const std::string_view trimmed = trim_spaces(line);
    // Tested on the trimmed line, so an indented fence or one with a language name counts too. An
    // unclosed fence leaves the rest of the text unconverted.
    if (trimmed.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      converted += line;
    } else {
      converted += inline_rules(strip_line_marks(trimmed));
    }
    converted += '\n';
  }
  std::string out;
  int blank_run = 0;
  for (std::string_view line : util::split_lines(converted)) {
    blank_run = blank(line) ? blank_run + 1 : 0;
    // Of four blank lines in a row the first two are kept.
    if (blank_run > 2) continue;
    out += line;
    out += '\n';
  }
  out.resize(util::trim_end_unicode(out).size());
  return out;
}

}  // namespace corvandel::connector::qiro::text
