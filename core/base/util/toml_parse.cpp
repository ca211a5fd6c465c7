#include "core/base/util/toml_parse.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/util/text.h"

namespace corvandel::util {

namespace {

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

bool is_ascii(char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; }

struct Misplaced {
  std::size_t offset;
  std::string message;
};

// One pass that follows the reader's strings and comments; malformed text
// is left to the reader, which stops at the first fault before any
// character that follows it.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {
    if (text_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
  }

  std::optional<Misplaced> run() {
    while (!found_ && !at_end()) {
      const char c = peek();
      if (!is_ascii(c)) {
        found_ = Misplaced{pos_, "characters beyond ASCII belong only in strings and comments"};
      } else if (c == '#') {
        number_ = false;
        skip_line();
      } else if (number_ && c != ',' && c != ']' && c != '}' && c != '\n') {
        // The reader scans a number or date up to the next separator, over
        // quotes too: those open no string.
        ++pos_;
      } else if (c == '"' || c == '\'') {
        string();
        last_ = c;
      } else {
        other(c);
        ++pos_;
      }
    }
    return found_;
  }

 private:
  void other(char c) {
    number_ = starts_number(c);
    if (c == '[') {
      const bool header = nested_.empty() && (last_ == '\n' || last_ == 'H');
      nested_.push_back(header ? 'H' : '[');
      last_ = header ? 'H' : '[';
      return;
    }
    if (c == '{') nested_.push_back('{');
    if ((c == ']' || c == '}') && !nested_.empty()) nested_.pop_back();
    // An array's values may go on over several lines.
    const bool blank = c == ' ' || c == '\t' || c == '\r' || (c == '\n' && !nested_.empty());
    if (!blank) last_ = c;
  }

  // A value starting with a digit or sign: after "=", or after "[" or ","
  // in an array; after "," in an inline table comes a key.
  bool starts_number(char c) const {
    const bool first = (c >= '0' && c <= '9') || c == '+' || c == '-';
    const bool in_array = !nested_.empty() && nested_.back() == '[';
    return first && (last_ == '=' || (in_array && (last_ == ',' || last_ == '[')));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  void skip_line() {
    while (!at_end() && peek() != '\n') ++pos_;
  }

  void skip(std::string_view set) {
    while (!at_end() && set.find(peek()) != std::string_view::npos) ++pos_;
  }

  void refuse_unless_ascii(std::string message) {
    if (!at_end() && !is_ascii(peek())) found_ = Misplaced{pos_, std::move(message)};
  }

  void string() {
    const char quote = peek();
    const bool multi_line = peek(1) == quote && peek(2) == quote;
    pos_ += multi_line ? 3 : 1;
    while (!found_ && !at_end()) {
      const char c = peek();
      if (c == quote) {
        std::size_t run = 0;
        while (peek(run) == quote) ++run;
        if (!multi_line || run >= 3) {
          // A closing delimiter takes up to two more quotes as content.
          pos_ += multi_line ? std::min<std::size_t>(run, 5) : 1;
          return;
        }
        pos_ += run;
      } else if (c == '\n' && !multi_line) {
        return;
      } else if (c == '\\' && quote == '"') {
        ++pos_;
        escape(multi_line);
      } else {
        ++pos_;
      }
    }
  }

  void escape(bool multi_line) {
    refuse_unless_ascii("a backslash cannot escape a character beyond ASCII");
    const char c = peek();
    if (!multi_line || (c != ' ' && c != '\t' && c != '\r' && c != '\n')) {
      ++pos_;
      return;
    }
    skip(" \t");
    refuse_unless_ascii("a backslash cannot escape a character beyond ASCII");
    skip(" \t\r\n");
    if (found_ || at_end() || is_ascii(peek())) return;
    std::size_t after = pos_;
    found_ = Misplaced{pos_, fmt::format("the TOML reader cannot take a character beyond ASCII first on a line "
                                         "continued by a backslash; write it as \\u{:04X}",
                                         static_cast<std::uint32_t>(next_code_point(text_, after)))};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // The last character outside strings and comments other than blanks;
  // 'H' for the brackets of a table header.
  char last_ = '\n';
  // The open arrays ('['), inline tables ('{') and table headers ('H').
  std::vector<char> nested_;
  bool number_ = false;
  std::optional<Misplaced> found_;
};

// The reader's position: 1-based line, column counted in characters after
// any byte order mark.
toml::source_position position_of(std::string_view text, std::size_t offset) {
  toml::source_position at{1, 1};
  for (std::size_t i = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++at.column;
    }
  }
  return at;
}

}  // namespace

toml::table parse_toml(std::string_view text) {
  if (auto misplaced = Scanner(text).run()) {
    throw toml::parse_error(misplaced->message.c_str(), position_of(text, misplaced->offset));
  }
  return toml::parse(text);
}

}  // namespace corvandel::util
