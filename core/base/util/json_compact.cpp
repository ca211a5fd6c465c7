#include "core/base/util/json_compact.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/text.h"

namespace corvandel::util {
namespace {
namespace json_compact {

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The high bit of each byte of `block` that is a control character, '"' or
// '\\', and perhaps of bytes above one of those (a borrow only runs upwards
// from a byte that matches): the lowest bit set is always a true match.
std::uint64_t escape_marks(std::uint64_t block) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto below = [](std::uint64_t v, std::uint64_t bound) { return (v - kOnes * bound) & ~v & kHigh; };
  return below(block, 0x20) | below(block ^ (kOnes * '"'), 1) | below(block ^ (kOnes * '\\'), 1);
}

// The index of the first byte from `from` on that needs escaping (the
// size: none), eight bytes at a time: texts are long and mostly plain.
std::size_t next_to_escape(std::string_view text, std::size_t from) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; from + 8 <= text.size(); from += 8) {
      std::uint64_t block;
      std::memcpy(&block, text.data() + from, sizeof block);
      if (const std::uint64_t marks = escape_marks(block)) {
        return from + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
      }
    }
  }
  while (from < text.size() && !needs_escape(static_cast<unsigned char>(text[from]))) ++from;
  return from;
}

// Deeper values are left to the parser, which refuses nesting beyond its
// own limit.
constexpr int kMostDepth = 64;
// Integers this short fit every integer type the parser reads into.
constexpr std::size_t kShortInteger = 18;

bool is_number_byte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }
bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Reads the text in the one form to_compact writes: no white space, keys
// in increasing byte order, no escape but the writer's own, numbers as the
// writer prints them.
class Checker {
 public:
  explicit Checker(std::string_view text) : text_(text) {}

  bool whole() { return value(0) && at_ == text_.size(); }

 private:
  bool value(int depth) {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string(nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool object(int depth) {
    if (depth > kMostDepth) return false;
    ++at_;
    if (take('}')) return true;
    std::string_view last_key;
    for (bool first = true;; first = false) {
      std::string_view key;
      if (!string(&key) || (!first && key <= last_key) || !take(':') || !value(depth)) return false;
      last_key = key;
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  bool array(int depth) {
    if (depth > kMostDepth) return false;
    ++at_;
    if (take(']')) return true;
    while (true) {
      if (!value(depth)) return false;
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  // A key (`key` set) may hold no escape, so that its bytes are the
  // key's own and order by them.
  bool string(std::string_view* key) {
    if (!take('"')) return false;
    const std::size_t start = at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        if (key != nullptr) *key = text_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++at_;
      } else if (key != nullptr || !escape()) {
        return false;
      }
    }
    return false;
  }

  // The escapes the writer uses: the short ones, and \u00xx in lower case
  // for the other control characters.
  bool escape() {
    if (at_ + 1 >= text_.size()) return false;
    const char kind = text_[at_ + 1];
    if (kind == '"' || kind == '\\' || kind == 'b' || kind == 'f' || kind == 'n' || kind == 'r' || kind == 't') {
      at_ += 2;
      return true;
    }
    if (kind != 'u' || at_ + 6 > text_.size() || text_.compare(at_ + 2, 2, "00") != 0 ||
        !is_hex_lower(text_[at_ + 4]) || !is_hex_lower(text_[at_ + 5])) {
      return false;
    }
    const int code = hex_value(text_[at_ + 4]) * 16 + hex_value(text_[at_ + 5]);
    if (code >= 0x20 || code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') return false;
    at_ += 6;
    return true;
  }

  bool word(std::string_view expected) {
    if (text_.compare(at_, expected.size(), expected) != 0) return false;
    at_ += expected.size();
    return true;
  }

  // A short integer is checked by its digits; any other number by
  // printing what the parser reads from it.
  bool number() {
    const std::size_t start = at_;
    while (at_ < text_.size() && is_number_byte(text_[at_])) ++at_;
    const std::string_view token = text_.substr(start, at_ - start);
    if (token.empty()) return false;
    const std::string_view digits = token.front() == '-' ? token.substr(1) : token;
    const bool plain_integer = !digits.empty() && digits.size() <= kShortInteger &&
                               digits.find_first_not_of("0123456789") == std::string_view::npos &&
                               (digits.front() != '0' || digits.size() == 1) && token != "-0";
    if (plain_integer) return true;
    const nlohmann::json read = nlohmann::json::parse(token, nullptr, /*allow_exceptions=*/false);
    return !read.is_discarded() && read.is_number() && to_compact(read) == token;
  }

  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace json_compact
}  // namespace

void append_json_string(std::string& out, std::string_view valid_utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain_from = 0;
  for (std::size_t i = json_compact::next_to_escape(valid_utf8, 0); i < valid_utf8.size();
       i = json_compact::next_to_escape(valid_utf8, i + 1)) {
    const auto c = static_cast<unsigned char>(valid_utf8[i]);
    out.append(valid_utf8.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    using namespace std::string_view_literals;
    switch (c) {
      case '"': out.append(R"(\")"sv); break;
      case '\\': out.append(R"(\\)"sv); break;
      case '\b': out.append(R"(\b)"sv); break;
      case '\f': out.append(R"(\f)"sv); break;
      case '\n': out.append(R"(\n)"sv); break;
      case '\r': out.append(R"(\r)"sv); break;
      case '\t': out.append(R"(\t)"sv); break;
      default:
        out.append(R"(\u00)"sv);
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(valid_utf8.substr(plain_from));
  out.push_back('"');
}

bool is_compact_json(std::string_view text) {
  return is_valid_utf8(text) && json_compact::Checker(text).whole();
}

}  // namespace corvandel::util
