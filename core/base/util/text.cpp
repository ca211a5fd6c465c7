/*
 * Text helpers over byte strings: checking and decoding UTF-8, cutting and trimming, quoting for
 * debug output and for a shell, and ASCII case and hex handling. Decoding rests on one routine
 * that measures the sequence at a position, and next_code_point builds on it, turning malformed
 * bytes into U+FFFD while always moving forward, so loops over arbitrary bytes end. Trimming,
 * counting characters and the control-character test go through that decoder. Functions returning
 * string_view point into the caller's text, which must outlive the result. No state is shared
 * between calls.
 */
#include "core/base/util/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/base/util/internal.h"

namespace corvandel::util {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kTruncatedMarker = " \xE2\x80\xA6[truncated]";

// The number of continuation bytes a lead byte needs, with the allowed
// range of its first continuation byte; 0 for bytes that start no
// multi-byte sequence.
size_t continuation_count(uint8_t lead, uint8_t& lo, uint8_t& hi) {
  // These limits apply to the first continuation byte alone. The narrower ones below shut out
  // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4). C0, C1 and F5 upwards
  // can begin no valid character and fall through to 0.
  lo = 0x80;
  hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    return 2;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
    return 3;
  }
  return 0;
}

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the
// length of the maximal invalid subpart to replace with one U+FFFD.
size_t valid_sequence_length(std::string_view s, size_t i, size_t& bad) {
  // `i` must be inside the text, as its byte is read without a check. The cast matters because a
  // plain char may be negative and would fail the range tests.
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  uint8_t lo = 0x80, hi = 0xBF;
  size_t need = continuation_count(b0, lo, hi);
  if (need == 0) {
    bad = 1;
    return 0;
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    uint8_t b = byte(i + k);
    uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
  }
  if (k == need + 1) return need + 1;
  // `k` counts the lead and the continuation bytes accepted before the break. E2 82 followed by
  // 'A' gives 2, so the 'A' is read again as a character of its own; E0 80 gives 1, as 80 is below
  // the A0 that E0 requires.
  bad = k;
  return 0;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Decodes the character at `i`, which must be below the size, and moves `i` past it. A malformed
// stretch advances `i` by at least one byte and yields U+FFFD, the same value as a genuine U+FFFD
// in the text.
char32_t next_code_point(std::string_view text, size_t& i) {
  size_t bad = 0;
  size_t len = valid_sequence_length(text, i, bad);
  if (len == 0) {
    i += bad;
    return 0xFFFD;
  }
  auto b = [&](size_t k) { return static_cast<uint8_t>(text[i + k]); };
  char32_t c;
  switch (len) {
    case 1: c = b(0); break;
    case 2: c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    // The lead gives its low 4 bits and each continuation byte 6. E2 82 AC becomes 0x2000 | 0x80 |
    // 0x2C, which is U+20AC.
    case 3: c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default:
      c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  i += len;
  return c;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Tests decoded characters, not bytes: C3 85 is the letter U+00C5, though the byte 85 alone lies
// in the range of control codes. Tab and newline count as controls here.
bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    if (c < 32 || (c >= 127 && c <= 159)) return true;
  }
  return false;
}

std::string lossy_utf8(std::string_view bytes) {
  // Valid input is copied whole. The loop below must accept the same sequences as is_valid_utf8,
  // or the two paths would disagree about what is malformed.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A first estimate: one bad byte grows to the three bytes of U+FFFD, so the string may still
  // reallocate.
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    size_t len = valid_sequence_length(bytes, i, bad);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

// Eight ASCII bytes at a time: most text checked is ASCII.
bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t word;
      // Copying into a word avoids an unaligned read, since `p` can stand at any address after a
      // multi-byte character.
      std::memcpy(&word, p, sizeof word);
      // ASCII bytes have their top bit clear, so one mask tests all eight, whatever the byte
      // order.
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // The length test comes first so that p[1] and the bytes after it are read only when they
    // exist.
    if (static_cast<size_t>(end - p) < length || p[1] < low || p[1] > high) return false;
    for (size_t i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

// Counts the bytes at the end that begin a character without finishing it, so text arriving in
// pieces can hold them back for the next one. A trailing E2 82 gives 2; the complete E2 82 AC
// gives 0, as do endings that no further byte could make valid.
size_t unfinished_char_length(std::string_view bytes) {
  // The longest character has four bytes, so an unfinished one has at most three. The search goes
  // back over continuation bytes to the nearest byte that is not one.
  for (size_t tail = 1; tail <= 3 && tail <= bytes.size(); ++tail) {
    const size_t start = bytes.size() - tail;
    const auto lead = static_cast<uint8_t>(bytes[start]);
    if ((lead & 0xC0) == 0x80) continue;
    uint8_t lo = 0x80, hi = 0xBF;
    // A lead needing n continuation bytes is unfinished while at most n bytes are present, itself
    // included. ASCII and invalid leads need 0 and so return here.
    if (continuation_count(lead, lo, hi) < tail) return 0;
    for (size_t k = 1; k < tail; ++k) {
      const auto next = static_cast<uint8_t>(bytes[start + k]);
      const uint8_t min = k == 1 ? lo : 0x80;
      const uint8_t max = k == 1 ? hi : 0xBF;
      if (next < min || next > max) return 0;
    }
    return tail;
  }
  return 0;
}

// Moves a byte index back to the start of the character it falls in: for C3 A9, index 1 becomes 0.
// An index at or past the end becomes the size, which also keeps the loop from reading beyond the
// text.
size_t floor_char_boundary(std::string_view text, size_t index) {
  if (index >= text.size()) return text.size();
  while (index > 0 && (static_cast<uint8_t>(text[index]) & 0xC0) == 0x80) --index;
  return index;
}

// The limit is in bytes and covers the kept text alone. The marker adds 15 bytes, so a shortened
// result can be longer than the limit.
std::string truncate(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, floor_char_boundary(text, limit)));
  out.append(kTruncatedMarker);
  return out;
}

// A final newline ends the last line and adds no empty one: "a\r\n\nb\n" gives "a", "" and "b". A
// carriage return is dropped only before a newline, so one at the very end of the text stays.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string fmt_age_at(std::chrono::system_clock::time_point time,
                       std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // A time in the future counts as zero seconds and shows as "0m ago".
  long long secs = now > time ? duration_cast<seconds>(now - time).count() : 0;
  long long minutes = secs / 60;
  if (secs < 3600) return std::to_string(minutes) + "m ago";
  // Minutes are cut down, but hours and days are rounded to the nearest: 90 minutes give (90 + 30)
  // / 60 = 2h. The unit is chosen before rounding, so 23 hours 30 minutes show as "24h ago".
  if (secs < 86400) return std::to_string((minutes + 30) / 60) + "h ago";
  return std::to_string((minutes + 720) / 1440) + "d ago";
}

std::string fmt_age(std::chrono::system_clock::time_point time) {
  return fmt_age_at(time, std::chrono::system_clock::now());
}

namespace {

std::string_view trim_start(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_ascii_space(text[i])) ++i;
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  size_t n = text.size();
  while (n > 0 && is_ascii_space(text[n - 1])) --n;
  return text.substr(0, n);
}

}  // namespace

// The limit counts code points, not bytes. A malformed stretch counts as one and is copied
// unchanged, since the decoder is used here just to move `end`.
std::string first_chars(std::string_view text, size_t limit) {
  size_t end = 0;
  for (size_t count = 0; count < limit && end < text.size(); ++count) next_code_point(text, end);
  return std::string(text.substr(0, end));
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view trim_unicode(std::string_view text) { return trim_end_unicode(trim_start_unicode(text)); }

std::string_view trim_start_unicode(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // An ASCII byte is a character of its own; most text starts with one.
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      if (!is_ascii_space(text[i])) return text.substr(i);
      ++i;
      continue;
    }
    // Decoding moves `i` past the character, so its start is kept for the case where it is the
    // first one to stay.
    size_t at = i;
    if (!is_unicode_whitespace(next_code_point(text, i))) return text.substr(at);
  }
  // Nothing but whitespace: the result is empty yet still points into the text.
  return text.substr(text.size());
}

// Walks back from the end. An ASCII byte is a character of its own however
// the bytes before it read, so only a stretch of other bytes is decoded,
// forward from the ASCII byte before it.
std::string_view trim_end_unicode(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    if (static_cast<uint8_t>(text[end - 1]) < 0x80) {
      if (!is_ascii_space(text[end - 1])) break;
      --end;
      continue;
    }
    size_t stretch = end - 1;
    while (stretch > 0 && static_cast<uint8_t>(text[stretch - 1]) >= 0x80) --stretch;
    // Zero can mean "nothing to keep" because `i` has moved past at least one byte by the time it
    // is stored here.
    size_t shown_end = 0;
    // A character decoded here cannot run past `end`: what follows is either the end of the text
    // or an ASCII byte already trimmed, which stops any sequence.
    for (size_t i = stretch; i < end;) {
      if (!is_unicode_whitespace(next_code_point(text, i))) shown_end = i;
    }
    if (shown_end > 0) return text.substr(0, shown_end);
    // The whole stretch was whitespace, so trimming goes on with the ASCII byte before it. For
    // "a", U+3000 and a space, the space goes first, then the three bytes of U+3000, leaving "a".
    end = stretch;
  }
  return text.substr(0, end);
}

namespace {

void append_unicode_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  bool leading = true;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const auto digit = (c >> shift) & 0xF;
    if (leading && digit == 0 && shift > 0) continue;
    leading = false;
    out += kHex[digit];
  }
  out += '}';
}

// The escape of a character that both literal forms write the same way.
bool append_common_escape(std::string& out, char32_t c) {
  switch (c) {
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\0': out += "\\0"; return true;
    default: return false;
  }
}

}  // namespace

// The limits are the largest values that 7, 11 and 16 payload bits can hold, plus one. U+20AC
// takes the three-byte branch: E0 | 2, 80 | 2 and 80 | 2C give E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string debug_quoted(std::string_view text) {
  // Runs of characters that need no escape are copied whole: the text may
  // be a whole file.
  auto plain = [](char c) {
    // Bytes from 0x80 up count as plain, so multi-byte characters, and malformed bytes too, pass
    // through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    return c != '"' && c != '\\' && byte >= 0x20 && byte != 0x7f;
  };
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    // `run` is the index of the next byte that needs an escape, or the size when none is left, in
    // which case the rest has just been copied and the loop ends.
    const size_t run = static_cast<size_t>(std::find_if_not(text.begin() + i, text.end(), plain) - text.begin());
    out.append(text.substr(i, run - i));
    if (run == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[run]);
    if (byte == '"') {
      out += "\\\"";
    } else if (!append_common_escape(out, byte)) {
      append_unicode_escape(out, byte);
    }
    i = run + 1;
  }
  out += '"';
  return out;
}

// Takes a code point rather than bytes, so controls from U+0080 to U+009F are escaped here as
// well. A double quote is written as it is.
std::string debug_char(char32_t c) {
  std::string out = "'";
  if (c == '\'') {
    out += "\\'";
  } else if (!append_common_escape(out, c)) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      append_unicode_escape(out, c);
    } else {
      append_utf8(out, c);
    }
  }
  return out + "'";
}

namespace {
// Works without the locale and leaves bytes outside A to Z alone, so the lengths and multi-byte
// characters of a text survive the change of case.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The -1 for other characters lets callers tell them from the digit 0.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A percent sign without two hex digits after it is copied as it stands, and '+' is not turned
// into a space. Decoding is a single pass: "%2541" gives "%41", not "A". The result can hold
// arbitrary bytes, zero and malformed UTF-8 included.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the very end is kept literally.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_digit_value(text[i + 1]);
      int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Within single quotes a POSIX shell takes everything literally except the closing quote. An empty
// text becomes '', which still counts as one argument.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace corvandel::util
