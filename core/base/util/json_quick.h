// A quick reader for the common shape of the JSON the stores and peers
// write: plain objects, arrays, strings, integers and literals. It builds
// exactly the value nlohmann would, and gives up (nullopt) on anything it
// does not take on itself: an escape \u, a fraction or exponent, a long
// integer, a repeated key, deep nesting, a comment or any error. The caller
// then parses with nlohmann, which decides and words every failure.
// Its Scanner serves readers that build a record of their own straight
// from the text under the same rules.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvandel::util::json_quick {

// The tokens of the common shape, each read as nlohmann reads it after the
// white space before it. A reader returns false where the text holds
// anything else or is malformed; the position is then undefined.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  // The next byte after white space; NUL at the end.
  char peek() {
    skip_space();
    return at_ == end_ ? '\0' : *at_;
  }
  // Takes the byte when it comes next after white space.
  bool take(char c) {
    if (peek() != c || at_ == end_) return false;
    ++at_;
    return true;
  }
  // Whether only white space is left.
  bool at_end() {
    skip_space();
    return at_ == end_;
  }

  bool literal(std::string_view word) {
    skip_space();
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*) of at most 18 digits, which always fit a 64-bit
  // integer of either sign, followed by no fraction or exponent.
  bool read_integer(bool& negative, std::uint64_t& magnitude) {
    skip_space();
    negative = at_ != end_ && *at_ == '-';
    if (negative) ++at_;
    const char* digits = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    const auto count = static_cast<std::size_t>(at_ - digits);
    if (count == 0 || count > kMaxDigits || (count > 1 && *digits == '0')) return false;
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
    std::from_chars(digits, at_, magnitude);
    return true;
  }

  // A string, its escapes decoded, appended to `out`.
  bool read_string(std::string& out) {
    skip_space();
    if (at_ == end_ || *at_ != '"') return false;
    ++at_;
    while (true) {
      const char* run = at_;
      skip_plain();
      out.append(run, at_);
      if (at_ == end_) return false;
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t length = utf8_sequence();
        if (length == 0) return false;
        out.append(at_, length);
        at_ += length;
        continue;
      }
      if (end_ - at_ < 2) return false;
      const char escaped = unescape(at_[1]);
      if (escaped == 0) return false;
      out.push_back(escaped);
      at_ += 2;
    }
  }

  // A string of printable ASCII alone, without an escape, as the text
  // holds it: no copy.
  bool read_plain_string(std::string_view& out) {
    skip_space();
    if (at_ == end_ || *at_ != '"') return false;
    const char* start = ++at_;
    skip_plain();
    if (at_ == end_ || *at_ != '"') return false;
    out = std::string_view(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    return true;
  }

 private:
  static constexpr std::size_t kMaxDigits = 18;

  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  // The length of a well-formed UTF-8 sequence starting at `at_` (lead
  // byte 0x80 or above), or 0.
  std::size_t utf8_sequence() const {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(at_[i]); };
    const auto in = [](unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; };
    const auto left = static_cast<std::size_t>(end_ - at_);
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (in(lead, 0xC2, 0xDF)) {
      length = 2;
    } else if (in(lead, 0xE0, 0xEF)) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (in(lead, 0xF0, 0xF4)) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return 0;
    }
    if (left < length || !in(byte(1), low, high)) return 0;
    for (std::size_t i = 2; i < length; ++i) {
      if (!in(byte(i), 0x80, 0xBF)) return 0;
    }
    return length;
  }

  // Past text that needs no care: no quote, backslash, control character
  // or byte of a multi-byte sequence. Eight bytes at a time where a word
  // has none of them, then byte by byte.
  void skip_plain() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto has_zero_byte = [&](std::uint64_t word) { return (word - kOnes) & ~word & kHigh; };
    while (end_ - at_ >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, at_, sizeof word);
      const std::uint64_t care = has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\')) |
                                 ((word - kOnes * 0x20) & ~word & kHigh) | (word & kHigh);
      if (care != 0) break;
      at_ += 8;
    }
    while (at_ != end_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++at_;
    }
  }

  // The character a two-byte escape stands for; 0 for \u and anything else.
  static char unescape(char c) {
    switch (c) {
      case '"': return '"';
      case '\\': return '\\';
      case '/': return '/';
      case 'b': return '\b';
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      default: return 0;
    }
  }

  const char* at_;
  const char* end_;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : in_(text) {}

  std::optional<nlohmann::json> document() {
    nlohmann::json value;
    if (!read_value(value, 0) || !in_.at_end()) return std::nullopt;
    return value;
  }

 private:
  // Half the strict parser's limit, so that a document near it is left to
  // the parser's own check.
  static constexpr int kMaxDepth = 64;

  bool read_value(nlohmann::json& out, int depth) {
    switch (in_.peek()) {
      case '{': return read_object(out, depth + 1);
      case '[': return read_array(out, depth + 1);
      case '"': {
        std::string text;
        if (!in_.read_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': out = true; return in_.literal("true");
      case 'f': out = false; return in_.literal("false");
      case 'n': out = nullptr; return in_.literal("null");
      default: return read_integer(out);
    }
  }

  bool read_object(nlohmann::json& out, int depth) {
    if (depth > kMaxDepth || !in_.take('{')) return false;
    out = nlohmann::json::object();
    auto& members = *out.get_ptr<nlohmann::json::object_t*>();
    if (in_.take('}')) return true;
    while (true) {
      std::string key;
      if (!in_.read_string(key) || !in_.take(':')) return false;
      auto [member, inserted] = members.try_emplace(std::move(key));
      if (!inserted || !read_value(member->second, depth)) return false;
      if (in_.take('}')) return true;
      if (!in_.take(',')) return false;
    }
  }

  bool read_array(nlohmann::json& out, int depth) {
    if (depth > kMaxDepth || !in_.take('[')) return false;
    out = nlohmann::json::array();
    auto& elements = *out.get_ptr<nlohmann::json::array_t*>();
    if (in_.take(']')) return true;
    while (true) {
      if (!read_value(elements.emplace_back(), depth)) return false;
      if (in_.take(']')) return true;
      if (!in_.take(',')) return false;
    }
  }

  bool read_integer(nlohmann::json& out) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!in_.read_integer(negative, magnitude)) return false;
    if (negative) {
      out = -static_cast<std::int64_t>(magnitude);
    } else {
      out = magnitude;
    }
    return true;
  }

  Scanner in_;
};

}  // namespace corvandel::util::json_quick
