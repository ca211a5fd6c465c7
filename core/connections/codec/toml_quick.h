// A quick, strict look at the plain TOML agents write, for adding a table
// to a large file without building its whole document: headers, one key
// per line, strings, integers, booleans, and arrays and inline tables of
// those. Whatever it is not sure of (floats, dates, dotted keys, arrays of
// tables, escapes beyond the simple ones, anything near the limits, and
// every error) it leaves to the full reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvandel::connections::codec::detail {

// Where new sections go: `floor` is the end of the last section of their
// parent's own, `next_header` the start of the header after it (npos: none).
struct SectionsPlace {
  size_t floor = 0;
  size_t next_header = std::string_view::npos;
};

// What a table new to the document at some path meets: how many tables of
// the path exist (each written under headers of its own, or opened by
// one), how many members each of those has, root first, and where the
// new sections go.
struct NewTablePlace {
  size_t existing = 0;
  std::vector<size_t> fields;
  SectionsPlace place;
};

class TomlOutline {
 public:
  // None unless `text` is valid TOML of the plain kind above.
  static std::optional<TomlOutline> read(std::string_view text);

  // None when the document holds `path` already, or a table along it is
  // not one of headers (an inline table, a value).
  std::optional<NewTablePlace> new_table_at(const std::vector<std::string>& path) const;

  struct Node {
    std::uint32_t parent = 0;
    std::string_view key;
    bool table = false;  // opened or defined by a header
    std::size_t fields = 0;
  };
  struct Header {
    size_t begin = 0;        // the header line's start
    size_t content_end = 0;  // past the line of its last value, or of the header
    std::uint32_t table = 0;
  };

 private:
  friend class TomlOutlineReader;
  std::optional<std::uint32_t> child(std::uint32_t parent, std::string_view key) const;
  bool below(std::uint32_t node, std::uint32_t ancestor) const;

  std::vector<Node> nodes_;  // the root first
  std::vector<Header> headers_;
  struct ChildKey {
    std::uint32_t parent;
    std::string_view key;
    bool operator==(const ChildKey&) const = default;
  };
  struct ChildHash {
    size_t operator()(const ChildKey& child) const {
      return std::hash<std::string_view>()(child.key) ^ (static_cast<size_t>(child.parent) * 0x9E3779B97F4A7C15ULL);
    }
  };
  std::unordered_map<ChildKey, std::uint32_t, ChildHash> children_;
};

}  // namespace corvandel::connections::codec::detail
