/*
 * Finds white space directly in the UTF-8 bytes. Splitting walks the text and cuts where
 * space_length_at reports a white-space character, and collapsing builds on that split. Counting
 * and shortening look only at which bytes start a character.
 */
#include "core/base/util/words.h"

#include <cstdint>

namespace corvandel::util {

namespace {

bool is_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the white-space character at `i`, or 0 when there is none.
// Every white-space character is at most three bytes long.
size_t space_length_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = b(i);
  if (b0 < 0x80) return is_unicode_space(b0) ? 1 : 0;
  if ((b0 & 0xE0) == 0xC0 && i + 1 < s.size() && is_continuation(s[i + 1])) {
    // U+00A0 is C2 A0: 0x02 << 6 gives 0x80, the second byte adds 0x20, and the length is 2.
    char32_t c = ((b0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return is_unicode_space(c) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && i + 2 < s.size() && is_continuation(s[i + 1]) &&
      is_continuation(s[i + 2])) {
    char32_t c = ((b0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    return is_unicode_space(c) ? 3 : 0;
  }
  // A lone continuation byte, a cut-off sequence or a four-byte lead ends here and stays part of a
  // word.
  return 0;
}

}  // namespace

// The views point into `text`, which must outlive them.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  size_t word_start = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t space = space_length_at(text, i);
    if (space == 0) {
      ++i;
      continue;
    }
    // At the second of two adjacent spaces `i` equals `word_start`, so no empty word is added.
    if (i > word_start) words.push_back(text.substr(word_start, i - word_start));
    i += space;
    word_start = i;
  }
  if (text.size() > word_start) words.push_back(text.substr(word_start));
  return words;
}

std::string collapse_whitespace(std::string_view text) {
  std::string joined;
  for (std::string_view word : split_whitespace(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

size_t char_count(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    if (!is_continuation(c)) ++count;
  }
  return count;
}

std::string_view take_chars(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // Stops at the lead byte after the last wanted character: "héllo" with 2 gives the 3 bytes of
    // "hé", and a count of 0 gives an empty view.
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

}  // namespace corvandel::util
