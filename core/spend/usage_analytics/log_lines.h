// Reading agents' JSON-lines logs: lines as a text reader yields them and
// the few fields of a line that the import looks at, picked out without
// building the line's document.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvandel::usage_analytics::import {

// Where a LineReader keeps the bytes it has read; it grows to hold the
// longest line. One buffer serves file after file: a fresh one for every
// file cost a page fault for each 4 KiB read into it.
struct LineBuffer {
  std::unique_ptr<char[]> bytes;
  size_t capacity = 0;
};

// Lines of an open file, split at "\n". Reading stops for good at the end,
// at a read error and at the first line that is not valid UTF-8.
class LineReader {
 public:
  LineReader(int fd, LineBuffer& buffer) : fd_(fd), buffer_(buffer) {}

  // The next line without its "\n", or none once reading has stopped. The
  // view lasts until the next call.
  std::optional<std::string_view> next();
  // Reading stopped at a read error (not at the end or at bad UTF-8).
  bool read_failed() const { return read_failed_; }

 private:
  bool fill();

  int fd_;
  LineBuffer& buffer_;
  size_t start_ = 0;  // first byte not yet returned
  size_t end_ = 0;    // end of the bytes read
  bool at_end_ = false;
  bool stopped_ = false;
  bool read_failed_ = false;
};

// Unicode white space trimmed from both ends; the text must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);
bool is_blank(std::string_view text);

// What a picked field held.
enum class JsonKind : std::uint8_t { Missing, Null, Bool, String, Unsigned, Negative, Float, Object, Array };

// One field of interest, by its key path from the top-level object. A
// field's parent must come before it in a picker's field list, which holds
// at most 64 fields.
struct FieldSpec {
  std::string_view key;
  int parent;  // index of the parent field, -1 for a top-level key
};

struct PickedField {
  JsonKind kind = JsonKind::Missing;
  std::string text;         // when kind is String
  std::uint64_t number = 0;  // when kind is Unsigned
};

// Reads one line as strict JSON and keeps the fields it was made for, as
// a document would hold them: with a key given twice the later value
// counts, and a field below a value that is not an object is missing. Its
// own reader, as the import reads hundreds of megabytes: only the fields'
// strings are copied, and the others are passed over a word at a time.
class FieldPicker {
 public:
  explicit FieldPicker(std::span<const FieldSpec> fields);

  // False when the line is not one JSON value; the fields are then all
  // missing.
  bool parse(std::string_view line);
  const PickedField& field(int index) const { return picked_[static_cast<size_t>(index)]; }
  // The field's text when it is a string.
  const std::string* text(int index) const;
  // The field's number when it is a non-negative integer.
  std::optional<std::uint64_t> count(int index) const;

 private:
  friend class FieldScanner;
  std::span<const FieldSpec> fields_;
  std::vector<PickedField> picked_;
};

}  // namespace corvandel::usage_analytics::import
