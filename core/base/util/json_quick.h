// A quick reader for the common shape of the JSON the stores and peers
// write: plain objects, arrays, strings, integers and literals. It builds
// exactly the value nlohmann would, and gives up (nullopt) on anything it
// does not take on itself: an escape \u, a fraction or exponent, a long
// integer, a repeated key, deep nesting, a comment or any error. The caller
// then parses with nlohmann, which decides and words every failure.
//
// A record read on every row of a listing can also be read in place, member
// by member, with no nlohmann value in between (read_members and the typed
// reads below). Each of those returns false where the text leaves the common
// shape; the reader is then spent and the caller reads the text the ordinary
// way, which words the failure.
#pragma once

#include <array>
#include <bitset>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvandel::util::json_quick {

class Reader {
 public:
  explicit Reader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  std::optional<nlohmann::json> document() {
    nlohmann::json value;
    if (!read_value(value, 0) || !at_end()) return std::nullopt;
    return value;
  }

  // Calls `member(key)` for each member of the object at hand, in document
  // order, with the reader standing at the member's value; `member` reads
  // the value (it may take the key) and returns false to give up.
  template <class Member>
  bool read_members(Member&& member) {
    std::string key;
    return members(key, true, member);
  }

  // Calls `element()` for each element of the array at hand, the reader
  // standing at the element.
  template <class Element>
  bool read_elements(Element&& element) {
    skip_space();
    if (at_ == end_ || *at_ != '[') return false;
    ++at_;
    skip_space();
    if (at_ != end_ && *at_ == ']') {
      ++at_;
      return true;
    }
    while (true) {
      if (!element()) return false;
      skip_space();
      if (at_ == end_) return false;
      if (*at_ == ']') {
        ++at_;
        return true;
      }
      if (*at_ != ',') return false;
      ++at_;
    }
  }

  bool read_text(std::string& out) {
    skip_space();
    if (at_ == end_ || *at_ != '"') return false;
    out.clear();
    return read_string(out);
  }

  // null leaves `out` empty.
  bool read_optional_text(std::optional<std::string>& out) {
    if (read_null()) {
      out.reset();
      return true;
    }
    return read_text(out.emplace());
  }

  bool read_texts(std::vector<std::string>& out) {
    out.clear();
    return read_elements([&] { return read_text(out.emplace_back()); });
  }

  bool read_bool(bool& out) {
    skip_space();
    if (at_ == end_) return false;
    out = *at_ == 't';
    return literal(out ? "true" : "false");
  }

  // Takes a null if one stands here.
  bool read_null() {
    skip_space();
    return at_ != end_ && *at_ == 'n' && literal("null");
  }

  // A non-negative integer up to `max`.
  bool read_unsigned(std::uint64_t& out, std::uint64_t max) {
    skip_space();
    const char* start = at_;
    if (at_ == end_ || *at_ == '-' || !scan_integer()) return false;
    std::from_chars(start, at_, out);
    return out <= max;
  }

  // Any value, as nlohmann would build it.
  bool read_json(nlohmann::json& out) { return read_value(out, 1); }

  // Past one value of any kind, fractions and \u escapes included, without
  // building it: only its form is checked (not that its keys are distinct,
  // nor that the \u escapes pair up), so what a reader passes over costs
  // it no value.
  bool skip_value() { return skip_value_at(1); }

  // Nothing but white space is left.
  bool at_end() {
    skip_space();
    return at_ == end_;
  }

 private:
  // Half the strict parser's limit, so that a document near it is left to
  // the parser's own check.
  static constexpr int kMaxDepth = 64;
  // What is passed over is never handed to the parser: its own limit.
  static constexpr int kMaxSkipDepth = 128;
  // Up to 18 digits always fit a 64-bit integer of either sign.
  static constexpr std::size_t kMaxDigits = 18;

  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool read_value(nlohmann::json& out, int depth) {
    skip_space();
    if (at_ == end_) return false;
    switch (*at_) {
      case '{': return read_object(out, depth + 1);
      case '[': return read_array(out, depth + 1);
      case '"': {
        std::string text;
        if (!read_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: return read_integer(out);
    }
  }

  bool read_object(nlohmann::json& out, int depth) {
    if (depth > kMaxDepth) return false;
    out = nlohmann::json::object();
    auto& members = *out.get_ptr<nlohmann::json::object_t*>();
    return read_members([&](std::string& key) {
      auto [member, inserted] = members.try_emplace(std::move(key));
      return inserted && read_value(member->second, depth);
    });
  }

  bool read_array(nlohmann::json& out, int depth) {
    if (depth > kMaxDepth) return false;
    out = nlohmann::json::array();
    auto& elements = *out.get_ptr<nlohmann::json::array_t*>();
    return read_elements([&] { return read_value(elements.emplace_back(), depth); });
  }

  // The walk of read_members; with `keys` false the keys are passed over
  // as values are, and `key` stays empty.
  template <class Member>
  bool members(std::string& key, bool keys, Member&& member) {
    skip_space();
    if (at_ == end_ || *at_ != '{') return false;
    ++at_;
    skip_space();
    if (at_ != end_ && *at_ == '}') {
      ++at_;
      return true;
    }
    while (true) {
      skip_space();
      key.clear();
      if (at_ == end_ || *at_ != '"' || !scan_string(keys ? &key : nullptr)) return false;
      skip_space();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      if (!member(key)) return false;
      skip_space();
      if (at_ == end_) return false;
      if (*at_ == '}') {
        ++at_;
        return true;
      }
      if (*at_ != ',') return false;
      ++at_;
    }
  }

  bool skip_value_at(int depth) {
    skip_space();
    if (at_ == end_) return false;
    switch (*at_) {
      case '{': {
        std::string unused;
        return depth <= kMaxSkipDepth &&
               members(unused, false, [&](const std::string&) { return skip_value_at(depth + 1); });
      }
      case '[': return depth <= kMaxSkipDepth && read_elements([&] { return skip_value_at(depth + 1); });
      case '"': return skip_string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return skip_number();
    }
  }

  bool skip_string() { return scan_string(nullptr); }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool skip_number() {
    const auto digits = [&] {
      const char* start = at_;
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
      return static_cast<std::size_t>(at_ - start);
    };
    if (*at_ == '-') ++at_;
    const char* integer = at_;
    const std::size_t whole = digits();
    if (whole == 0 || (whole > 1 && *integer == '0')) return false;
    if (at_ != end_ && *at_ == '.') {
      ++at_;
      if (digits() == 0) return false;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (digits() == 0) return false;
    }
    return true;
  }

  // -?(0|[1-9][0-9]*) followed by something that cannot continue a number.
  bool read_integer(nlohmann::json& out) {
    const char* start = at_;
    const bool negative = *at_ == '-';
    if (negative) ++at_;
    if (!scan_integer()) return false;
    if (negative) {
      std::int64_t value = 0;
      std::from_chars(start, at_, value);
      out = value;
    } else {
      std::uint64_t value = 0;
      std::from_chars(start, at_, value);
      out = value;
    }
    return true;
  }

  // Past the digits of an integer that always fits 64 bits, with nothing
  // after them that would make it a fraction.
  bool scan_integer() {
    const char* digits = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    const auto count = static_cast<std::size_t>(at_ - digits);
    if (count == 0 || count > kMaxDigits || (count > 1 && *digits == '0')) return false;
    return at_ == end_ || (*at_ != '.' && *at_ != 'e' && *at_ != 'E');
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

  // Eight bytes at a time past text that needs no care: no quote,
  // backslash, control character or byte of a multi-byte sequence. A word
  // with any of them (or a false alarm) is left to the byte loop.
  void skip_plain_words() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto has_zero_byte = [&](std::uint64_t word) { return (word - kOnes) & ~word & kHigh; };
    while (end_ - at_ >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, at_, sizeof word);
      const std::uint64_t care = has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\')) |
                                 ((word - kOnes * 0x20) & ~word & kHigh) | (word & kHigh);
      if (care != 0) return;
      at_ += 8;
    }
  }

  bool read_string(std::string& out) { return scan_string(&out); }

  // A string's text appended to `out`; with no `out` the string is passed
  // over, \u escapes included, which a read leaves to nlohmann.
  bool scan_string(std::string* out) {
    ++at_;
    while (true) {
      const char* run = at_;
      skip_plain_words();
      while (at_ != end_) {
        const auto c = static_cast<unsigned char>(*at_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++at_;
      }
      if (out != nullptr) out->append(run, at_);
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
        if (out != nullptr) out->append(at_, length);
        at_ += length;
        continue;
      }
      if (end_ - at_ < 2) return false;
      if (at_[1] == 'u' && out == nullptr) {
        if (end_ - at_ < 6) return false;
        for (int i = 2; i < 6; ++i) {
          if (!std::isxdigit(static_cast<unsigned char>(at_[i]))) return false;
        }
        at_ += 6;
        continue;
      }
      const char escaped = unescape(at_[1]);
      if (escaped == 0) return false;
      if (out != nullptr) out->push_back(escaped);
      at_ += 2;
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

// The members a record reads in place, by name: each known one at most
// once, as the strict parser allows.
template <std::size_t N>
class Fields {
 public:
  explicit Fields(const std::array<std::string_view, N>& names) : names_(names) {}

  // The index of `key` among the names the first time it comes; nullopt
  // for a key not among them or one that came before.
  std::optional<std::size_t> take(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
      if (names_[i] != key) continue;
      if (seen_[i]) return std::nullopt;
      seen_[i] = true;
      return i;
    }
    return std::nullopt;
  }

  // Every one of `indexes` came.
  bool seen_all(std::initializer_list<std::size_t> indexes) const {
    for (std::size_t index : indexes) {
      if (!seen_[index]) return false;
    }
    return true;
  }

 private:
  const std::array<std::string_view, N>& names_;
  std::bitset<N> seen_;
};

}  // namespace corvandel::util::json_quick
