/*
 * Splits an open file into validated UTF-8 lines and scans one line at a time as strict JSON,
 * keeping just the values a caller listed. LineReader hands out views into a buffer the caller
 * owns, refilling it as needed, so a line has to be used before the next one is asked for.
 * FieldPicker::parse resets its slots and runs a FieldScanner, a recursive descent over the line
 * that writes straight into those slots. A failed scan wipes the slots again, so callers see
 * either a whole line's fields or none.
 */
#include "core/spend/usage_analytics/log_lines.h"

#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/base/util/text.h"

namespace corvandel::usage_analytics::import {

namespace {

// Read at once, at least: fewer calls, and fewer moves of a line's start to
// the front, than with 8 KiB.
constexpr size_t kReadChunk = 64 * 1024;
// As deep as the strict JSON reader of the stores goes.
constexpr size_t kMaxDepth = 128;
constexpr int kTopLevel = -1;   // the top-level object, parent of top-level keys
// Must differ from kTopLevel: a FieldSpec with parent -1 is a top-level key, so if untracked
// containers were -1 too, a "cwd" nested deep in some ignored object would match the top-level
// one.
constexpr int kUntracked = -2;  // a container, or a value, nobody asked for

bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The white space character at `at`, if there is one; `next` is then the
// index just past it.
bool white_space_at(std::string_view text, size_t at, size_t& next) {
  const auto c = static_cast<unsigned char>(text[at]);
  // ASCII is settled from the byte itself, and longer sequences alone pay for decoding.
  if (c < 0x80) {
    next = at + 1;
    return is_ascii_white_space(c);
  }
  next = at;
  return util::is_unicode_whitespace(util::next_code_point(text, next));
}

}  // namespace

// ---- Lines ----

std::optional<std::string_view> LineReader::next() {
  if (stopped_) return std::nullopt;
  // Counted from start_ rather than from the buffer's front, so it stays right when fill() moves
  // the unfinished line. Without it a long line would be searched from its beginning after each
  // read.
  size_t scanned = 0;  // bytes after start_ known to hold no "\n"
  std::string_view line;
  while (true) {
    const char* from = buffer_.bytes.get() + start_ + scanned;
    const size_t left = end_ - start_ - scanned;
    if (const void* newline = left > 0 ? std::memchr(from, '\n', left) : nullptr) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(newline) - buffer_.bytes.get());
      line = std::string_view(buffer_.bytes.get() + start_, at - start_);
      start_ = at + 1;
      break;
    }
    scanned = end_ - start_;
    if (at_end_) {
      // Nothing follows the last "\n", so "a\n" gives one line and not a second, empty one. Bytes
      // left without a "\n" still count as a line.
      if (start_ == end_) {
        stopped_ = true;
        return std::nullopt;
      }
      line = std::string_view(buffer_.bytes.get() + start_, end_ - start_);
      start_ = end_;
      break;
    }
    if (!fill()) {
      // The part of a line read before the error is dropped, not returned as if it were complete.
      stopped_ = read_failed_ = true;
      return std::nullopt;
    }
  }
  // Checked on the whole line, since a read may end in the middle of a multi-byte character.
  if (!util::is_valid_utf8(line)) {
    stopped_ = true;
    return std::nullopt;
  }
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Makes room and reads once. True also at the end of the file, where at_end_ is set and no bytes
// are added; false means a read error. Views returned earlier break here, because the bytes may
// move.
bool LineReader::fill() {
  if (start_ > 0) {
    std::memmove(buffer_.bytes.get(), buffer_.bytes.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // Guarantees room for a full chunk, so the read never asks for zero bytes and a result of 0 can
  // only mean the end. An empty buffer grows to 64 KiB; with 100 bytes of a line carried over, the
  // free room falls short of a chunk and it doubles to 128 KiB.
  if (buffer_.capacity - end_ < kReadChunk) {
    // Not cleared: only bytes read into it are ever looked at.
    const size_t grown = std::max(buffer_.capacity * 2, end_ + kReadChunk);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    // On first use there is no old block, and memcpy must not be given a null pointer.
    if (end_ > 0) std::memcpy(bigger.get(), buffer_.bytes.get(), end_);
    buffer_.bytes = std::move(bigger);
    buffer_.capacity = grown;
  }
  while (true) {
    const ssize_t got = ::read(fd_, buffer_.bytes.get() + end_, buffer_.capacity - end_);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
      return true;
    }
    if (got == 0) {
      at_end_ = true;
      return true;
    }
    // A signal that interrupts the read before any byte arrives is no error; the read is simply
    // repeated.
    if (errno != EINTR) return false;
  }
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  size_t next = 0;
  while (begin < text.size() && white_space_at(text, begin, next)) begin = next;
  size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes to the lead byte, so that a character is tested whole:
    // U+3000, stored as E3 80 80, is tested from E3. This is why the text must be valid UTF-8.
    size_t last = end - 1;
    while (last > begin && is_continuation(static_cast<unsigned char>(text[last]))) --last;
    if (!white_space_at(text, last, next)) break;
    end = last;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// ---- Fields ----

namespace {

// Word-at-a-time test for a quote, a backslash or a control character
// among eight bytes; a hit only sends the bytes through the exact loop.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Subtracting 1 from a zero byte borrows and sets its high bit; "& ~word" drops bytes whose high
// bit was set already.
bool has_zero_byte(std::uint64_t word) { return ((word - kOnes) & ~word & kHighs) != 0; }

// XOR with a repeated character turns its occurrences into zero bytes. For control characters,
// 0x20 is subtracted: a tab (0x09) borrows and sets the high bit, a space gives 0 and does not.
// Bytes of non-ASCII characters have the high bit set and are masked out, so such text stays on
// the fast path.
bool may_end_plain_run(std::uint64_t word) {
  const bool below_space = ((word - kOnes * 0x20) & ~word & kHighs) != 0;
  return below_space || has_zero_byte(word ^ (kOnes * '"')) || has_zero_byte(word ^ (kOnes * '\\'));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// U+20AC, for example, becomes E2 82 AC. Surrogates do not get here: escape() rejects lone ones
// and unescape() joins pairs.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Whether a number's text stays within a double, read in the C locale
// whatever the process's locale is.
bool is_finite_number(std::string_view text) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod needs a terminating NUL, which a view into the line lacks.
  const std::string copy(text);
  // Overflow yields infinity, so 1e400 is refused; 1e-400 underflows to a finite value and passes.
  return std::isfinite(::strtod_l(copy.c_str(), nullptr, c_locale));
}

}  // namespace

// A strict JSON reader over one line (RFC 8259: no comments, no trailing
// commas, no lone surrogates, numbers that fit a double, at most 128 levels)
// that keeps only the picker's fields. The text is valid UTF-8 already.
class FieldScanner {
 public:
  FieldScanner(FieldPicker& picker, std::string_view text)
      : picker_(picker), at_(text.data()), end_(text.data() + text.size()) {}

  bool document() {
    skip_space();
    if (at_ < end_ && *at_ == '{') {
      // Called directly, because value() would treat the negative kTopLevel as untracked and no
      // key would match.
      if (!object(kTopLevel)) return false;
    } else if (!value(kUntracked)) {
      return false;
    }
    skip_space();
    // Anything after the first value, such as a second object, fails the line.
    return at_ == end_;
  }

 private:
  bool value(int field) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        mark(field, JsonKind::Object);
        return object(field >= 0 ? field : kUntracked);
      case '[':
        mark(field, JsonKind::Array);
        return array();
      case '"':
        return string_value(field);
      case 't':
        return literal("true") && mark(field, JsonKind::Bool);
      case 'f':
        return literal("false") && mark(field, JsonKind::Bool);
      case 'n':
        return literal("null") && mark(field, JsonKind::Null);
      default:
        return number(field);
    }
  }

  bool object(int container) {
    // Objects and arrays share the count, which bounds the recursion through value(). Failure
    // paths need not lower it, as one false ends the whole scan.
    if (++depth_ > kMaxDepth) return false;
    ++at_;  // '{'
    skip_space();
    if (at_ < end_ && *at_ == '}') {
      ++at_;
      --depth_;
      return true;
    }
    while (true) {
      std::string_view key;
      bool escaped = false;
      // Also reached after a comma, which is how {"a":1,} is refused.
      if (at_ == end_ || *at_ != '"' || !string_token(key, escaped)) return false;
      skip_space();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      skip_space();
      // Keys in untracked containers are checked for syntax but neither unescaped nor looked up.
      const int field = container == kUntracked ? kUntracked : child(container, key, escaped);
      if (field >= 0) clear(field);  // a key given again replaces its earlier value
      if (!value(field)) return false;
      skip_space();
      if (at_ == end_) return false;
      if (*at_ == '}') {
        ++at_;
        --depth_;
        return true;
      }
      if (*at_ != ',') return false;
      ++at_;
      skip_space();
    }
  }

  bool array() {
    if (++depth_ > kMaxDepth) return false;
    ++at_;  // '['
    skip_space();
    if (at_ < end_ && *at_ == ']') {
      ++at_;
      --depth_;
      return true;
    }
    while (true) {
      // Elements are untracked whatever the array's own field, so an object inside an array never
      // fills a field.
      if (!value(kUntracked)) return false;
      skip_space();
      if (at_ == end_) return false;
      if (*at_ == ']') {
        ++at_;
        --depth_;
        return true;
      }
      if (*at_ != ',') return false;
      ++at_;
      skip_space();
    }
  }

  bool string_value(int field) {
    std::string_view raw;
    bool escaped = false;
    if (!string_token(raw, escaped)) return false;
    if (field >= 0) {
      PickedField& picked = picker_.picked_[static_cast<size_t>(field)];
      picked.kind = JsonKind::String;
      picked.text = escaped ? unescape(raw) : std::string(raw);
    }
    return true;
  }

  // A string from its opening quote; `raw` is what lies between the quotes.
  bool string_token(std::string_view& raw, bool& escaped) {
    const char* const start = ++at_;
    while (true) {
      // Skips eight plain bytes at a time while that many remain. On a hit the code below handles
      // one byte or escape, then the word test is tried again.
      while (end_ - at_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, at_, sizeof word);
        if (may_end_plain_run(word)) break;
        at_ += 8;
      }
      if (at_ == end_) return false;
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        raw = std::string_view(start, static_cast<size_t>(at_ - start));
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
      } else {
        ++at_;
      }
    }
  }

  // One escape from its backslash.
  bool escape() {
    ++at_;
    if (at_ == end_) return false;
    switch (*at_) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++at_;
        return true;
      case 'u': {
        int unit = hex4(at_ + 1);
        if (unit < 0) return false;
        // Passes the "u" and its four digits.
        at_ += 5;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a trailing half alone
        if (unit < 0xD800 || unit > 0xDBFF) return true;
        if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
        int low = hex4(at_ + 2);
        // hex4's -1 for bad digits is below 0xDC00, so this test refuses it as well.
        if (low < 0xDC00 || low > 0xDFFF) return false;
        at_ += 6;
        return true;
      }
      default:
        return false;
    }
  }

  // Four hexadecimal digits at `from`, or -1.
  int hex4(const char* from) const {
    if (end_ - from < 4) return -1;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(from[i]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  }

  // The text of a string whose escapes the scan has checked.
  std::string unescape(std::string_view raw) const {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        out.push_back(raw[i]);
        continue;
      }
      const char kind = raw[++i];
      switch (kind) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t unit = static_cast<char32_t>(hex4(raw.data() + i + 1));
          i += 4;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            const auto low = static_cast<char32_t>(hex4(raw.data() + i + 3));
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
          append_utf8(out, unit);
          break;
        }
        default: out.push_back(kind); break;  // '"', '\\' and '/'
      }
    }
    return out;
  }

  bool number(int field) {
    const char* const start = at_;
    const bool negative = *at_ == '-';
    if (negative) ++at_;
    if (at_ == end_ || !is_digit(*at_)) return false;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    // A leading zero ends the integer part, so in 012 the "12" is left over and the caller refuses
    // it.
    if (*at_ == '0') {
      ++at_;
    } else {
      while (at_ < end_ && is_digit(*at_)) {
        const auto digit = static_cast<std::uint64_t>(*at_ - '0');
        // Tested before multiplying. After 1844674407370955161 a 5 still fits, giving the largest
        // 64-bit value, while a 6 overflows. The flag sticks, and the wrapped magnitude is then
        // not stored.
        overflow = overflow || magnitude > (UINT64_MAX - digit) / 10;
        magnitude = magnitude * 10 + digit;
        ++at_;
      }
    }
    bool integer = true;
    if (at_ < end_ && *at_ == '.') {
      integer = false;
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
      integer = false;
      ++at_;
      if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (!digits()) return false;
    }
    const std::string_view text(start, static_cast<size_t>(at_ - start));
    if (integer && !negative && !overflow) {
      if (field >= 0) {
        PickedField& picked = picker_.picked_[static_cast<size_t>(field)];
        picked.kind = JsonKind::Unsigned;
        picked.number = magnitude;
      }
      return true;
    }
    // Integers too wide for 64 bits are read as doubles, and no number may
    // be too large for one.
    if ((!integer || overflow) && !is_finite_number(text)) return false;
    // The magnitude 2^63 is allowed, as -9223372036854775808 fits a signed 64-bit integer.
    const bool fits_signed = magnitude <= std::uint64_t{1} << 63;
    return mark(field, integer && !overflow && fits_signed ? JsonKind::Negative : JsonKind::Float);
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool digits() {
    const char* const start = at_;
    while (at_ < end_ && is_digit(*at_)) ++at_;
    return at_ > start;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  void skip_space() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  // Returns true so that it can end a chain of checks. Setting the kind alone is enough, since
  // object() cleared the field before its value was read.
  bool mark(int field, JsonKind kind) {
    if (field >= 0) picker_.picked_[static_cast<size_t>(field)].kind = kind;
    return true;
  }

  int child(int parent, std::string_view raw_key, bool escaped) const {
    const std::string unescaped = escaped ? unescape(raw_key) : std::string();
    const std::string_view key = escaped ? std::string_view(unescaped) : raw_key;
    const auto& fields = picker_.fields_;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].parent == parent && fields[i].key == key) return static_cast<int>(i);
    }
    return kUntracked;
  }

  // The field and everything below it, as missing.
  void clear(int index) {
    const auto& fields = picker_.fields_;
    std::uint64_t cleared = 0;  // a picker has at most 64 fields
    // One forward pass suffices because parents precede their children in the list. If "payload"
    // is given again, its bit is set first, and the "cwd" below it then finds that bit and is
    // cleared too.
    for (size_t i = static_cast<size_t>(index); i < fields.size(); ++i) {
      const bool below = fields[i].parent >= 0 && (cleared >> fields[i].parent & 1) != 0;
      if (static_cast<int>(i) != index && !below) continue;
      cleared |= std::uint64_t{1} << i;
      picker_.picked_[i] = PickedField{};
    }
  }

  FieldPicker& picker_;
  const char* at_;
  const char* const end_;
  size_t depth_ = 0;
};

// The list is viewed, not copied, so the caller's array must outlive the picker.
FieldPicker::FieldPicker(std::span<const FieldSpec> fields) : fields_(fields), picked_(fields.size()) {}

bool FieldPicker::parse(std::string_view line) {
  for (PickedField& field : picked_) field = PickedField{};
  FieldScanner scanner(*this, line);
  if (scanner.document()) return true;
  // The scanner stores values as it goes, so a line that breaks off late has already filled some
  // fields.
  for (PickedField& field : picked_) field = PickedField{};
  return false;
}

// The pointer leads into the picker's own storage; the next parse() overwrites that text.
const std::string* FieldPicker::text(int index) const {
  const PickedField& picked = field(index);
  return picked.kind == JsonKind::String ? &picked.text : nullptr;
}

std::optional<std::uint64_t> FieldPicker::count(int index) const {
  const PickedField& picked = field(index);
  // Form matters, not just value: 1.0 and 1e3 are Float and -0 is Negative, so none of them
  // counts.
  if (picked.kind != JsonKind::Unsigned) return std::nullopt;
  return picked.number;
}

}  // namespace corvandel::usage_analytics::import
