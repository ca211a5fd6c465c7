#include "core/setup/config/nesting.h"

#include <vector>

namespace corvandel::config::parse {

namespace {

bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// One pass over the text without recursion: the scanner must not be what
// runs out of stack.
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

  std::optional<std::size_t> run() {
    std::size_t header_level = 0;
    while (!beyond_) {
      skip_space_and_comments();
      if (at_end()) break;
      if (peek() == '[') {
        pos_ += peek(1) == '[' ? 2 : 1;
        header_level = key_parts(0);
        skip_line();
        continue;
      }
      const std::size_t before = pos_;
      const std::size_t parts = key_parts(header_level);
      skip_blank();
      if (parts == 0 || pos_ == before || peek() != '=') {
        skip_line();
        continue;
      }
      ++pos_;
      value(header_level + parts);
    }
    return beyond_;
  }

 private:
  struct Frame {
    bool table;
    std::size_t level;
  };

  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  void note_level(std::size_t level, std::size_t offset) {
    if (level > limit_ && !beyond_) beyond_ = offset;
  }

  void skip_blank() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }

  void skip_line() {
    while (!at_end() && peek() != '\n') ++pos_;
  }

  void skip_space_and_comments() {
    for (;;) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#') {
        skip_line();
      } else {
        return;
      }
    }
  }

  // Any of the four string forms; escapes only in the basic ones.
  void skip_string() {
    const char quote = peek();
    const bool escapes = quote == '"';
    if (peek(1) == quote && peek(2) == quote) {
      pos_ += 3;
      while (!at_end()) {
        if (escapes && peek() == '\\') {
          pos_ += 2;
        } else if (peek() == quote && peek(1) == quote && peek(2) == quote) {
          pos_ += 3;
          // Up to two more quotes belong to the content.
          for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++pos_;
          return;
        } else {
          ++pos_;
        }
      }
      return;
    }
    ++pos_;
    while (!at_end() && peek() != '\n') {
      if (escapes && peek() == '\\') {
        pos_ += 2;
      } else if (peek() == quote) {
        ++pos_;
        return;
      } else {
        ++pos_;
      }
    }
  }

  // The parts of a (dotted) key; each part is one level below `base`.
  std::size_t key_parts(std::size_t base) {
    std::size_t parts = 0;
    for (;;) {
      skip_blank();
      const std::size_t start = pos_;
      if (peek() == '"' || peek() == '\'') {
        skip_string();
      } else if (is_bare_key_char(peek())) {
        while (is_bare_key_char(peek())) ++pos_;
      } else {
        return parts;
      }
      ++parts;
      note_level(base + parts, start);
      skip_blank();
      if (peek() != '.') return parts;
      ++pos_;
    }
  }

  // One value, whose key sits at `level`; it ends at the line's end once
  // every inline table and array in it is closed.
  void value(std::size_t level) {
    std::vector<Frame> frames;
    std::size_t value_level = level;
    while (!beyond_ && !at_end()) {
      const char c = peek();
      if (frames.empty() && (c == '\n' || c == '#')) return;
      if (c == '#') {
        skip_line();
      } else if (c == '"' || c == '\'') {
        skip_string();
      } else if (c == '[' || c == '{') {
        note_level(value_level + 1, pos_);
        frames.push_back(Frame{c == '{', value_level + 1});
        ++pos_;
        value_level = frames.back().level;
        if (frames.back().table) value_level = table_key(frames.back().level);
      } else if (c == ']' || c == '}') {
        ++pos_;
        if (!frames.empty()) frames.pop_back();
        if (frames.empty()) return;
      } else if (c == ',') {
        ++pos_;
        if (!frames.empty()) {
          value_level = frames.back().table ? table_key(frames.back().level) : frames.back().level;
        }
      } else {
        ++pos_;
      }
    }
  }

  // The key of an inline table's entry and its "="; gives the level of its
  // value.
  std::size_t table_key(std::size_t table_level) {
    skip_space_and_comments();
    const std::size_t parts = key_parts(table_level);
    skip_blank();
    if (peek() == '=') ++pos_;
    return table_level + parts;
  }

  std::string_view text_;
  std::size_t limit_;
  std::size_t pos_ = 0;
  std::optional<std::size_t> beyond_;
};

}  // namespace

std::optional<std::size_t> nesting_beyond(std::string_view text, std::size_t limit) {
  return Scanner(text, limit).run();
}

}  // namespace corvandel::config::parse
