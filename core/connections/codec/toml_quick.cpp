/*
 * Scans TOML text in one pass and records its outline: a tree of tables and keys, plus the byte
 * range of each table header with its content. It covers a narrow subset of TOML and gives up at
 * the first construct outside it, so a caller gets a complete outline or none. TomlOutline::read()
 * runs the reader, whose methods share one cursor and return false to stop the whole scan. Values
 * are checked but not stored. The finished outline is then queried by child(), below() and
 * new_table_at(), the last of which finds where a new table could be inserted.
 */
#include "core/connections/codec/toml_quick.h"

#include <algorithm>

#include "core/base/util/text.h"
#include "core/connections/codec/codec_internal.h"
#include "core/connections/codec/splice.h"

namespace corvandel::connections::codec::detail {

namespace {
namespace toml_quick {

// Well inside the document's nesting limit: deeper text is read in full.
constexpr size_t kMaxHeaderKeys = 16;
constexpr int kMaxNesting = 8;
// Keys of one inline table are compared with each other one by one.
constexpr size_t kMaxInlineKeys = 64;

bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}

// TOML allows neither in comments nor in single-line strings.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

}  // namespace toml_quick
}  // namespace

// Reads line by line; every `false` means "not shown valid", never "invalid".
class TomlOutlineReader {
 public:
  TomlOutlineReader(std::string_view text, TomlOutline& outline) : text_(text), out_(outline) {}

  bool read() {
    // UTF-8 is checked once for the whole text, so the scanners below can look at single bytes and
    // test only for control characters.
    if (text_.starts_with("\xEF\xBB\xBF") || !util::is_valid_utf8(text_)) return false;
    // Node 0 is the root table. It must exist before the loop, since current_ starts at 0 and
    // add() indexes the parent's node.
    out_.nodes_.push_back({});
    while (pos_ < text_.size()) {
      // Taken before the blanks are skipped, so a header's range includes its indentation.
      const size_t line_begin = pos_;
      skip_blanks();
      if (pos_ == text_.size()) break;
      bool read_line = false;
      if (at('#')) {
        read_line = comment() && line_break();
      } else if (at('\n') || at('\r')) {
        read_line = line_break();
      } else if (at('[')) {
        read_line = header(line_begin);
      } else {
        read_line = key_value();
      }
      if (!read_line) return false;
    }
    return true;
  }

 private:
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  void skip_blanks() {
    while (at(' ') || at('\t')) ++pos_;
  }

  // Past a line break, or at the text's end.
  bool line_break() {
    if (pos_ == text_.size()) return true;
    if (at('\n')) {
      ++pos_;
      return true;
    }
    // A carriage return counts only as part of CRLF; alone it ends the scan.
    if (at('\r') && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
      pos_ += 2;
      return true;
    }
    return false;
  }

  // From `#` up to the line break.
  bool comment() {
    for (++pos_; pos_ < text_.size() && !at('\n') && !at('\r'); ++pos_) {
      if (toml_quick::is_control(static_cast<unsigned char>(text_[pos_]))) return false;
    }
    return true;
  }

  // Blanks, perhaps a comment, and the line's end.
  bool statement_end() {
    skip_blanks();
    if (at('#') && !comment()) return false;
    return line_break();
  }

  // A bare key, or a quoted one without escapes: the key's own text.
  std::optional<std::string_view> key() {
    const size_t begin = pos_;
    if (at('"')) {
      for (++pos_; pos_ < text_.size() && !at('"'); ++pos_) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        // An escape would make the key differ from its raw slice, which is what gets compared and
        // stored. Tabs are refused here too, unlike in string values.
        if (c == '\\' || c < 0x20 || c == 0x7F) return std::nullopt;
      }
      if (pos_ == text_.size() || pos_ == begin + 1) return std::nullopt;
      ++pos_;
      // pos_ is already past the closing quote: for `"ab"` at 0 it is 4, giving substr(1, 2).
      return text_.substr(begin + 1, pos_ - begin - 2);
    }
    while (pos_ < text_.size() && toml_quick::is_bare(text_[pos_])) ++pos_;
    if (pos_ == begin) return std::nullopt;
    return text_.substr(begin, pos_ - begin);
  }

  // Callers look the key up with child() first; add() itself does not check for duplicates.
  // Subtables and plain keys count alike towards the parent's field limit.
  std::optional<std::uint32_t> add(std::uint32_t parent, std::string_view key, bool table) {
    if (++out_.nodes_[parent].fields > kMaxObjectFields) return std::nullopt;
    const auto node = static_cast<std::uint32_t>(out_.nodes_.size());
    out_.nodes_.push_back({parent, key, table, 0});
    out_.children_.emplace(TomlOutline::ChildKey{parent, key}, node);
    return node;
  }

  // `[a.b]`: the tables along it may be open already; the last must be new
  // (a table opened before and defined now is left to the full reader).
  bool header(size_t line_begin) {
    ++pos_;
    // `[[` opens an array of tables, which the outline does not model.
    if (at('[')) return false;
    std::uint32_t table = 0;
    for (size_t keys = 1;; ++keys) {
      skip_blanks();
      const auto name = key();
      if (!name || keys > toml_quick::kMaxHeaderKeys) return false;
      skip_blanks();
      const bool last = at(']');
      if (!last && !at('.')) return false;
      ++pos_;
      const auto found = out_.child(table, *name);
      // After `[a]`, `[a.b]` passes through the existing a and adds b, but a second `[a]` is
      // refused. A key holding a value, even an inline table, has table == false and cannot be
      // passed through.
      if (found && (last || !out_.nodes_[*found].table)) return false;
      const auto next = found ? found : add(table, *name, true);
      if (!next) return false;
      table = *next;
      if (last) break;
    }
    if (!statement_end()) return false;
    current_ = table;
    // statement_end() has moved pos_ past the line break, so a table without keys has its content
    // end right after the header line.
    out_.headers_.push_back({line_begin, pos_, table});
    return true;
  }

  bool key_value() {
    const auto name = key();
    if (!name) return false;
    skip_blanks();
    if (!at('=')) return false;
    ++pos_;
    skip_blanks();
    // The key is added only after its value has been read. A dotted key never gets this far,
    // because key() stops at the dot and the `=` check fails.
    if (out_.child(current_, *name) || !value(0, false) || !add(current_, *name, false)) return false;
    if (!out_.headers_.empty()) {
      auto& header = out_.headers_.back();
      // pos_ - 1 is the value's last character, so a multi-line array counts up to its closing
      // bracket. This must precede statement_end(), which moves pos_ to the next line. Blank or
      // comment lines after the last key do not extend the content.
      header.content_end = std::max(header.content_end, line_end(text_, pos_ - 1));
    }
    return statement_end();
  }

  bool value(int nesting, bool one_line) {
    if (pos_ == text_.size()) return false;
    switch (text_[pos_]) {
      case '"': return basic_string();
      case '\'': return literal_string();
      case 't': return word("true");
      case 'f': return word("false");
      case '[': return array(nesting + 1, one_line);
      case '{': return inline_table(nesting + 1);
      // Floats, dates and other forms land here too and fail: `1.5` stops at the dot, which cannot
      // follow a value.
      default: return integer();
    }
  }

  // What may follow a value.
  bool ends_value() const {
    // Only separates tokens, so `truex` fails. Whether a `]` or `,` fits at this point is left to
    // the caller.
    if (pos_ == text_.size()) return true;
    const char c = text_[pos_];
    return c == ' ' || c == '\t' || c == '#' || c == ',' || c == ']' || c == '}' || c == '\n' || c == '\r';
  }

  bool word(std::string_view expected) {
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return ends_value();
  }

  // Decimal, within 18 digits (always a 64-bit integer).
  bool integer() {
    if (at('+') || at('-')) ++pos_;
    if (at('0')) {
      ++pos_;
      // A leading zero must be the whole number: `0` and `-0` pass, `012` and `0x1F` do not.
      return ends_value();
    }
    size_t digits = 0;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      ++pos_;
      ++digits;
      if (at('_')) {
        ++pos_;
        // An underscore needs a digit on both sides: `1_000` counts 4 digits, while `1_` and
        // `1__0` fail.
        if (pos_ == text_.size() || !is_digit(text_[pos_])) return false;
      }
    }
    return digits > 0 && digits <= 18 && ends_value();
  }

  // One line; escapes only of one character.
  bool basic_string() {
    ++pos_;
    // Two more quotes mean a multi-line string. An empty `""` passes this test and is closed by
    // the loop's first turn.
    if (text_.substr(pos_, 2) == "\"\"") return false;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return ends_value();
      }
      if (c == '\\') {
        if (pos_ + 1 == text_.size() || std::string_view("\"\\bfnrt").find(text_[pos_ + 1]) == std::string_view::npos) {
          return false;
        }
        // Skipping both characters keeps an escaped quote from ending the string.
        pos_ += 2;
        continue;
      }
      if (toml_quick::is_control(c)) return false;
      ++pos_;
    }
    return false;
  }

  bool literal_string() {
    ++pos_;
    if (text_.substr(pos_, 2) == "''") return false;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '\'') {
        ++pos_;
        return ends_value();
      }
      if (toml_quick::is_control(c)) return false;
      ++pos_;
    }
    return false;
  }

  // Blanks, and unless `one_line`, line breaks and comments.
  bool array_space(bool one_line) {
    // comment() stops before the line break, which the next turn consumes. At the end of the text
    // this returns true, and the caller fails on its next check.
    while (true) {
      skip_blanks();
      if (at('#')) {
        if (one_line || !comment()) return false;
      } else if (at('\n') || at('\r')) {
        if (one_line || !line_break()) return false;
      } else {
        return true;
      }
    }
  }

  bool array(int nesting, bool one_line) {
    if (nesting > toml_quick::kMaxNesting) return false;
    ++pos_;
    for (size_t count = 0;; ++count) {
      if (!array_space(one_line)) return false;
      // Tested again after each comma, so `[]` and a trailing comma as in `[1, ]` are both
      // accepted.
      if (at(']')) break;
      if (count == kMaxListElements || !value(nesting, one_line) || !array_space(one_line)) return false;
      if (at(']')) break;
      if (!at(',')) return false;
      ++pos_;
    }
    ++pos_;
    return ends_value();
  }

  // On one line, without a trailing comma, each key once.
  bool inline_table(int nesting) {
    if (nesting > toml_quick::kMaxNesting) return false;
    ++pos_;
    skip_blanks();
    std::vector<std::string_view> keys;
    while (!at('}')) {
      const auto name = key();
      if (!name || keys.size() == toml_quick::kMaxInlineKeys ||
          std::find(keys.begin(), keys.end(), *name) != keys.end()) {
        return false;
      }
      keys.push_back(*name);
      skip_blanks();
      if (!at('=')) return false;
      ++pos_;
      skip_blanks();
      if (!value(nesting, true)) return false;
      skip_blanks();
      if (at('}')) break;
      if (!at(',')) return false;
      ++pos_;
      skip_blanks();
      // Without this test the loop condition would accept a `}` after a trailing comma.
      if (at('}')) return false;
    }
    ++pos_;
    return ends_value();
  }

  std::string_view text_;
  TomlOutline& out_;
  // Never exceeds text_.size(); substr(pos_, ...) relies on that, as it throws for a start beyond
  // the end.
  size_t pos_ = 0;
  std::uint32_t current_ = 0;  // the table key-value lines go into
};

// Keys are views into `text` and header positions are offsets into it, so the text must outlive
// the outline and stay unchanged.
std::optional<TomlOutline> TomlOutline::read(std::string_view text) {
  TomlOutline outline;
  if (!TomlOutlineReader(text, outline).read()) return std::nullopt;
  return outline;
}

std::optional<std::uint32_t> TomlOutline::child(std::uint32_t parent, std::string_view key) const {
  const auto found = children_.find(ChildKey{parent, key});
  if (found == children_.end()) return std::nullopt;
  return found->second;
}

// Walks up the parents. A node counts as below itself, and everything is below root 0, where the
// walk ends.
bool TomlOutline::below(std::uint32_t node, std::uint32_t ancestor) const {
  while (node != ancestor) {
    if (node == 0) return false;
    node = nodes_[node].parent;
  }
  return true;
}

// Follows `path` through the existing tables, then places the new one after the last header at or
// below the deepest match. With `[a]`, `[a.b]`, `[c]` and path a.x, one key exists, floor is the
// content end of `[a.b]` and next_header is the start of `[c]`. `fields` gets the root's count
// plus one per existing table.
std::optional<NewTablePlace> TomlOutline::new_table_at(const std::vector<std::string>& path) const {
  NewTablePlace found;
  std::uint32_t table = 0;
  found.fields.push_back(nodes_[0].fields);
  for (const std::string& key : path) {
    const auto member = child(table, key);
    if (!member) break;
    // A value in the way means no table can be opened under that key.
    if (!nodes_[*member].table) return std::nullopt;
    table = *member;
    ++found.existing;
    found.fields.push_back(nodes_[table].fields);
  }
  // The whole path already exists, which includes an empty path, so there is nothing new to place.
  if (found.existing == path.size()) return std::nullopt;
  size_t next = headers_.size();
  for (size_t i = 0; i < headers_.size(); ++i) {
    if (!below(headers_[i].table, table)) continue;
    // Later matches overwrite earlier ones, so tables of one parent scattered through the text
    // still yield the last position. Without any headers, floor and next_header stay as they were
    // initialized.
    next = i + 1;
    found.place.floor = headers_[i].content_end;
  }
  if (next < headers_.size()) found.place.next_header = headers_[next].begin;
  return found;
}

}  // namespace corvandel::connections::codec::detail
