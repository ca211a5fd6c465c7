// TOML files: toml++ reads them and tells where every key and value stands;
// edits are splices of our own at those places. A table's keys may be
// spread over its section, dotted keys in a parent's section and the
// sections of its sub-tables, so the file is indexed first: every section
// header and every key-value line with the full key path it defines.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "core/base/util/text.h"
#include "core/base/util/toml_parse.h"
#include "core/connections/codec/codec.h"
#include "core/connections/codec/codec_internal.h"
#include "core/connections/codec/splice.h"
#include "core/connections/codec/toml_quick.h"

namespace corvandel::connections::codec::detail {
namespace {

using nlohmann::json;
using Path = std::vector<std::string>;

constexpr std::string_view kInvalidToml = "Invalid TOML configuration; repair it in the provider";
constexpr std::string_view kTomlCannotEdit = "Could not edit TOML configuration";
constexpr std::string_view kNoNull = "TOML does not support null values in lists";

// TOML integers are signed 64-bit: larger unsigned values become floats.
constexpr std::uint64_t kMaxTomlInteger = 9223372036854775807ULL;

Result<toml::table> read_toml(std::string_view text) {
  try {
    return util::parse_toml(text);
  } catch (const toml::parse_error&) {
    return fail(std::string(kInvalidToml));
  }
}

template <class T>
std::string printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Non-negative integers read as unsigned, as the JSON reader reads them.
// `seen`: the limits watched for a value standing at `depth`.
std::optional<json> to_json(const toml::node& node, LimitsSeen* seen = nullptr, int depth = 0) {
  if (seen) seen->value_at(depth);
  if (const auto* table = node.as_table()) {
    json object = json::object();
    // The table's keys come in the object's own order: each goes last.
    auto& members = object.get_ref<json::object_t&>();
    for (auto&& [key, value] : *table) {
      auto converted = to_json(value, seen, depth + 1);
      if (!converted) return std::nullopt;
      members.emplace_hint(members.end(), key.str(), std::move(*converted));
    }
    if (seen) seen->object_of(object.size());
    return object;
  }
  if (const auto* array = node.as_array()) {
    json list = json::array();
    for (const auto& element : *array) {
      auto converted = to_json(element, seen, depth + 1);
      if (!converted) return std::nullopt;
      list.push_back(std::move(*converted));
    }
    if (seen) seen->list_of(list.size());
    return list;
  }
  if (const auto* text = node.as_string()) return json(text->get());
  if (const auto* integer = node.as_integer()) {
    std::int64_t value = integer->get();
    return value >= 0 ? json(static_cast<std::uint64_t>(value)) : json(value);
  }
  if (const auto* number = node.as_floating_point()) {
    if (!std::isfinite(number->get())) return std::nullopt;
    return json(number->get());
  }
  if (const auto* flag = node.as_boolean()) return json(flag->get());
  if (const auto* date = node.as_date()) return json(printed(date->get()));
  if (const auto* time = node.as_time()) return json(printed(time->get()));
  if (const auto* date_time = node.as_date_time()) return json(printed(date_time->get()));
  return std::nullopt;
}

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string key_text(std::string_view key) {
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : toml_string(key);
}

std::string path_text(const Path& path, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < path.size(); ++i) {
    if (i > from) out += '.';
    out += key_text(path[i]);
  }
  return out;
}

bool has_prefix(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool is_table_section(const toml::node& node) { return node.is_table() && !node.as_table()->is_inline(); }

bool is_array_of_sections(const toml::node& node) {
  const auto* array = node.as_array();
  return array && !array->empty() && is_table_section(*array->get(0));
}

// One `[header]` or `[[header]]` and the lines up to its last key-value.
struct Section {
  Path path;
  size_t begin = 0;   // the header line's start
  size_t header_end = 0;
  size_t content_end = 0;
};

// One key-value line (or lines, for a value spread over several).
struct Entry {
  Path path;
  size_t begin = 0;  // the line's start
  size_t end = 0;    // past the line break after the value
  size_t value_begin = 0;
  size_t value_end = 0;
  int section = -1;  // -1: before the first header
  const toml::node* value = nullptr;
};

// Byte offsets of the places toml++ reports (lines, and columns counted
// in code points) in one text.
class Places {
 public:
  explicit Places(std::string_view text)
      : text_(text), ascii_(is_ascii(text)) {
    line_starts_.push_back(0);
    for (size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
      line_starts_.push_back(i + 1);
    }
  }

  size_t offset(const toml::source_position& position) const {
    size_t line = std::min<size_t>(position.line, line_starts_.size());
    size_t pos = line_starts_[line == 0 ? 0 : line - 1];
    // In ASCII text a column is a byte.
    if (ascii_) return std::min(text_.size(), pos + (position.column > 0 ? position.column - 1 : 0));
    for (size_t column = 1; column < position.column && pos < text_.size(); ++column) {
      (void)util::next_code_point(text_, pos);
    }
    return pos;
  }

 private:
  std::string_view text_;
  bool ascii_;
  std::vector<size_t> line_starts_;
};

class Index {
 public:
  Index(std::string_view text, const toml::table& root) : text_(text), places_(text) {
    Path path;
    walk(root, path);
    // A table created by a deeper header reports that header as its place:
    // the line belongs to the deepest table on it.
    std::sort(sections_.begin(), sections_.end(), [](const auto& a, const auto& b) {
      return a.begin != b.begin ? a.begin < b.begin : a.path.size() > b.path.size();
    });
    sections_.erase(std::unique(sections_.begin(), sections_.end(),
                                [](const auto& a, const auto& b) { return a.begin == b.begin; }),
                    sections_.end());
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
    for (auto& section : sections_) section.content_end = section.header_end;
    for (auto& entry : entries_) {
      entry.section = section_at(entry.begin);
      if (entry.section >= 0) {
        auto& section = sections_[static_cast<size_t>(entry.section)];
        section.content_end = std::max(section.content_end, entry.end);
      }
    }
  }

  size_t offset(const toml::source_position& position) const { return places_.offset(position); }

  // The section whose header is the last one at or before `pos`.
  int section_at(size_t pos) const {
    auto after = std::upper_bound(sections_.begin(), sections_.end(), pos,
                                  [](size_t p, const Section& s) { return p < s.begin; });
    return static_cast<int>(after - sections_.begin()) - 1;
  }

  // The section whose header line holds `pos` and names `path`, or -1.
  int header_of(size_t pos, const Path& path) const {
    int section = section_at(pos);
    if (section < 0) return -1;
    const auto& found = sections_[static_cast<size_t>(section)];
    return found.begin == line_start(text_, pos) && found.path == path ? section : -1;
  }

  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  // `path` is the table's own; it is lent to the children and given back
  // as it was.
  void walk(const toml::table& table, Path& path) {
    for (auto&& [key, node] : table) {
      path.emplace_back(key.str());
      if (is_table_section(node)) {
        add_section_if_header(*node.as_table(), path);
        walk(*node.as_table(), path);
      } else if (is_array_of_sections(node)) {
        for (const auto& element : *node.as_array()) {
          add_section_if_header(*element.as_table(), path);
          walk(*element.as_table(), path);
        }
      } else {
        Entry entry;
        entry.path = path;
        entry.value = &node;
        entry.value_begin = offset(node.source().begin);
        entry.begin = line_start(text_, entry.value_begin);
        entry.value_end = offset(node.source().end);
        entry.end = line_end(text_, entry.value_end);
        entries_.push_back(std::move(entry));
      }
      path.pop_back();
    }
  }

  void add_section_if_header(const toml::table& table, const Path& path) {
    size_t pos = offset(table.source().begin);
    if (pos >= text_.size() || text_[pos] != '[') return;
    Section section;
    section.path = path;
    section.begin = line_start(text_, pos);
    section.header_end = line_end(text_, pos);
    sections_.push_back(std::move(section));
  }

  std::string_view text_;
  Places places_;
  std::vector<Section> sections_;
  std::vector<Entry> entries_;
};

// Whether `node` reads as the document `want`. A table's keys and an
// object's names are both kept in byte order, so they are walked side by
// side.
bool reads_as(const toml::node& node, const json& want) {
  if (const auto* table = node.as_table()) {
    if (!want.is_object() || want.size() != table->size()) return false;
    auto wanted = want.begin();
    for (auto&& [key, member] : *table) {
      if (key.str() != wanted.key() || !reads_as(member, *wanted)) return false;
      ++wanted;
    }
    return true;
  }
  if (const auto* array = node.as_array()) {
    if (!want.is_array() || want.size() != array->size()) return false;
    for (size_t i = 0; i < array->size(); ++i) {
      if (!reads_as(*array->get(i), want[i])) return false;
    }
    return true;
  }
  if (const auto* text = node.as_string()) return want.is_string() && want.get_ref<const std::string&>() == text->get();
  auto value = to_json(node);
  return value && same_value(*value, want);
}

// A value left alone by an edit, written as `0` in the copy that is read
// back: `begin`/`end` in the original text, `placed` in the copy.
struct Hole {
  size_t begin = 0;
  size_t end = 0;
  const toml::node* original = nullptr;
  size_t placed = 0;
};

// Compares the copy read back with the document asked for: a `0` at a
// hole's place stands for the original value there.
class TomlReadBack {
 public:
  TomlReadBack(std::string_view copy, const std::vector<Hole>& holes) : places_(copy), holes_(holes) {}

  bool all_found() const { return found_ == holes_.size(); }

  // `node` was read from the copy: a `0` that stands at a hole's place is
  // read as the original value there.
  bool matches(const toml::node& node, const json& want) {
    if (const auto* table = node.as_table()) {
      if (!want.is_object() || want.size() != table->size()) return false;
      for (auto&& [key, member] : *table) {
        auto wanted = want.find(key.str());
        if (wanted == want.end()) return false;
        const toml::node* original = hole_at(member);
        if (original ? !reads_as(*original, *wanted) : !matches(member, *wanted)) return false;
      }
      return true;
    }
    if (const auto* array = node.as_array()) {
      if (!want.is_array() || want.size() != array->size()) return false;
      for (size_t i = 0; i < array->size(); ++i) {
        if (!matches(*array->get(i), want[i])) return false;
      }
      return true;
    }
    return reads_as(node, want);
  }

 private:
  // The original value a table member of the copy stands for, if it is a hole.
  const toml::node* hole_at(const toml::node& node) {
    const auto* integer = node.as_integer();
    if (integer == nullptr || integer->get() != 0) return nullptr;
    const size_t at = places_.offset(node.source().begin);
    auto hole = std::lower_bound(holes_.begin(), holes_.end(), at,
                                 [](const Hole& h, size_t pos) { return h.placed < pos; });
    if (hole == holes_.end() || hole->placed != at || places_.offset(node.source().end) != at + 1) return nullptr;
    ++found_;
    return hole->original;
  }

  Places places_;
  const std::vector<Hole>& holes_;
  size_t found_ = 0;
};

// Whether `text` with `splices` applied reads back as `after`, shown by
// reading a copy of the edited text in which every value the splices left
// alone is written as `0`. Each such value stands whole on lines no splice
// touched, and the copy is read with a `0` at each of their places, so the
// edited text reads those values as they were read before; the keys, the
// tables and the changed values are read again in full.
bool toml_splices_read_back(std::string_view text, const Index& index, const std::vector<Splice>& splices,
                            const json& after) {
  auto untouched = [&](const Entry& entry) {
    return std::all_of(splices.begin(), splices.end(),
                       [&](const Splice& splice) { return entry.end <= splice.begin || splice.end <= entry.begin; });
  };
  std::vector<Hole> holes;
  std::vector<Splice> all = splices;
  for (const Entry& entry : index.entries()) {
    if (!untouched(entry)) continue;
    holes.push_back({entry.value_begin, entry.value_end, entry.value});
    all.push_back({entry.value_begin, entry.value_end, "0"});
  }
  auto copy = apply_splices(text, std::move(all), kTomlCannotEdit);
  if (!copy) return false;
  // Where each hole's `0` stands in the copy; the holes are in text order.
  std::vector<const Splice*> edits;
  for (const Splice& splice : splices) edits.push_back(&splice);
  std::sort(edits.begin(), edits.end(), [](const Splice* a, const Splice* b) { return a->begin < b->begin; });
  std::ptrdiff_t shift = 0;
  size_t next = 0;
  for (Hole& hole : holes) {
    for (; next < edits.size() && edits[next]->begin < hole.begin; ++next) {
      shift += static_cast<std::ptrdiff_t>(edits[next]->text.size()) -
               static_cast<std::ptrdiff_t>(edits[next]->end - edits[next]->begin);
    }
    hole.placed = static_cast<size_t>(static_cast<std::ptrdiff_t>(hole.begin) + shift);
    shift += 1 - static_cast<std::ptrdiff_t>(hole.end - hole.begin);
  }
  toml::table read;
  try {
    read = util::parse_toml(*copy);
  } catch (const toml::parse_error&) {
    return false;
  }
  TomlReadBack check(*copy, holes);
  return check.matches(read, after) && check.all_found();
}

// The lines of `text` that are neither blank nor comments, in order.
template <class Visit>
void for_each_statement_line(std::string_view text, Visit visit) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = line_end(text, at);
    const std::string_view line = util::trim(text.substr(at, end - at));
    if (!line.empty() && line.front() != '#' && !visit(line)) return;
    at = end;
  }
}

// Whether the first statement of `text` is a table header (none: true),
// and no line of it starts like an array-of-tables header.
bool opens_with_header(std::string_view text) {
  bool first = true;
  bool header_first = true;
  bool array_header = false;
  for_each_statement_line(text, [&](std::string_view line) {
    if (first) header_first = line.front() == '[';
    first = false;
    array_header = array_header || line.starts_with("[[");
    return !array_header;
  });
  return header_first && !array_header;
}

Path common_prefix(const Path& a, const Path& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return Path(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n));
}

// An edit confined to whole sections whose headers all name tables at or
// below one path, read back by reading only those sections.
class TomlWindow {
 public:
  TomlWindow(std::string_view text, const Index& index, const toml::table& root)
      : text_(text), index_(index), root_(root) {}

  // Whether `text` with `splices` applied reads as `after`. The window runs
  // from a header line (or from a line that only comments follow up to the
  // next header) to the next header or the end; the rest of the text keeps
  // every byte and the line it starts on. When nothing outside the window
  // defines anything at or below the window's path, and every table above
  // it was there before the window, the rest reads as it did and the
  // document is the old one with the table at the path replaced by the one
  // the edited window holds alone.
  bool reads_back(const std::vector<Splice>& splices, const json& after) const {
    if (splices.empty()) return false;
    const SpliceSpan span = span_of(text_, splices);
    const size_t end = next_header(span.high);
    // The window starts where the first splice is, or at the header of the
    // section it is in, or (text added before a header) of the one before.
    std::vector<size_t> starts;
    if (only_comments_from(span.low)) starts.push_back(span.low);
    auto start_of_section_at = [&](size_t pos) {
      const int section = index_.section_at(pos);
      if (section >= 0) starts.push_back(index_.sections()[static_cast<size_t>(section)].begin);
    };
    start_of_section_at(span.low);
    if (span.low > 0) start_of_section_at(span.low - 1);
    std::optional<std::string> edited;
    size_t begin = 0;
    for (size_t start : starts) {
      edited = window(start, end, splices);
      begin = start;
      if (edited && opens_with_header(*edited)) break;
      edited.reset();
    }
    if (!edited || !opens_with_header(text_.substr(begin, end - begin))) return false;
    if (begin > 0 && edited->starts_with("\xEF\xBB\xBF")) return false;
    if (begin == end && edited->empty()) return false;
    if (end < text_.size() && !edited->empty() && edited->back() != '\n') return false;
    toml::table read;
    try {
      read = util::parse_toml(*edited);
    } catch (const toml::parse_error&) {
      return false;
    }
    const Index edited_index(*edited, read);
    std::optional<Path> path;
    auto narrow = [&](const Path& header) { path = path ? common_prefix(*path, header) : header; };
    for (const Section& section : edited_index.sections()) narrow(section.path);
    const bool keeps_tables = path.has_value();
    for (const Section& section : index_.sections()) {
      if (section.begin >= begin && section.begin < end) narrow(section.path);
    }
    if (!path || path->empty()) return false;
    const toml::table* replaced = keeps_tables ? only_table_at(read, *path) : nullptr;
    if (keeps_tables ? replaced == nullptr : !read.empty()) return false;
    const std::optional<Kept> kept = written_outside(*path, begin, end, replaced != nullptr);
    return kept && same_but_at(&root_, after, *path, 0, replaced, *kept);
  }

 private:
  // The start of the first header line at or after `pos`, or the end.
  size_t next_header(size_t pos) const {
    const auto& sections = index_.sections();
    auto next = std::lower_bound(sections.begin(), sections.end(), pos,
                                 [](const Section& s, size_t p) { return s.begin < p; });
    return next == sections.end() ? text_.size() : next->begin;
  }

  // Whether `pos` starts a line that is in no key-value, and only blank and
  // comment lines follow it up to the next header.
  bool only_comments_from(size_t pos) const {
    if (pos > 0 && text_[pos - 1] != '\n') return false;
    const auto& entries = index_.entries();
    auto after = std::lower_bound(entries.begin(), entries.end(), pos,
                                  [](const Entry& e, size_t p) { return e.begin < p; });
    if (after != entries.begin() && std::prev(after)->end > pos) return false;
    return after == entries.end() || after->begin >= next_header(pos);
  }

  std::optional<std::string> window(size_t begin, size_t end, const std::vector<Splice>& splices) const {
    std::vector<Splice> inside;
    for (const Splice& splice : splices) {
      if (splice.begin < begin || splice.end > end) return std::nullopt;
      inside.push_back({splice.begin - begin, splice.end - begin, splice.text});
    }
    auto edited = apply_splices(text_.substr(begin, end - begin), std::move(inside), kTomlCannotEdit);
    if (!edited) return std::nullopt;
    return std::move(*edited);
  }

  // The table at `path` of a text whose every header is at or below it.
  static const toml::table* only_table_at(const toml::table& root, const Path& path) {
    const toml::table* at = &root;
    for (const std::string& key : path) {
      if (at->size() != 1) return nullptr;
      const toml::node* member = at->get(key);
      at = member ? member->as_table() : nullptr;
      if (at == nullptr || at->is_inline()) return nullptr;
    }
    return at;
  }

  // Sub-tables of the table at `path` that headers outside the window
  // write whole, which stay as they are beside what the window holds.
  using Kept = std::vector<std::pair<std::string, const toml::node*>>;

  // Every table above `path` stood before the window (or was opened by a
  // header in it, when the edited window still has headers to open it),
  // and everything at or below it was written inside the window but for
  // whole sub-tables under headers of their own (returned). None when that
  // does not hold.
  std::optional<Kept> written_outside(const Path& path, size_t begin, size_t end, bool headed) const {
    const toml::table* at = &root_;
    for (size_t depth = 0; depth + 1 < path.size(); ++depth) {
      const toml::node* member = at->get(path[depth]);
      if (member == nullptr) return Kept{};
      at = member->as_table();
      if (at == nullptr || at->is_inline()) return std::nullopt;
      const size_t opened = index_.offset(at->source().begin);
      if (opened >= (headed ? end : begin)) return std::nullopt;
    }
    const toml::node* below = at->get(path.back());
    if (below == nullptr) return Kept{};
    if (!inside(*below, begin, end)) return std::nullopt;
    Kept kept;
    if (const auto* table = below->as_table()) {
      for (auto&& [key, member] : *table) {
        if (written_within(member, begin, end, true)) continue;
        if (!headed_outside(member, begin, end)) return std::nullopt;
        kept.emplace_back(std::string(key.str()), &member);
      }
    } else if (!written_within(*below, begin, end, true)) {
      return std::nullopt;
    }
    return kept;
  }

  bool inside(const toml::node& node, size_t begin, size_t end) const {
    return index_.offset(node.source().begin) >= begin && index_.offset(node.source().end) <= end;
  }

  // Whether `node` and everything below it was written inside the window
  // (`in` true) or outside it (false).
  bool written_within(const toml::node& node, size_t begin, size_t end, bool in) const {
    if (inside(node, begin, end) != in) return false;
    if (!in && index_.offset(node.source().begin) < end && index_.offset(node.source().end) > begin) return false;
    if (const auto* table = node.as_table()) {
      for (auto&& [key, member] : *table) {
        if (!written_within(member, begin, end, in)) return false;
      }
    } else if (const auto* array = node.as_array()) {
      for (const auto& element : *array) {
        if (!written_within(element, begin, end, in)) return false;
      }
    }
    return true;
  }

  // A table of a `[header]` of its own outside the window, and all below it.
  bool headed_outside(const toml::node& node, size_t begin, size_t end) const {
    const auto* table = node.as_table();
    if (table == nullptr || table->is_inline() || !written_within(node, begin, end, false)) return false;
    const size_t at = index_.offset(table->source().begin);
    return text_.substr(at).starts_with("[") && !text_.substr(at).starts_with("[[");
  }

  // Whether `after` is the document of `before` (none: an absent table)
  // with the table at `path` replaced by `replaced` (none: removed) beside
  // the `kept` sub-tables. The tables above it stay, and appear when the
  // replacement needs them.
  static bool same_but_at(const toml::table* before, const json& after, const Path& path, size_t depth,
                          const toml::table* replaced, const Kept& kept) {
    if (!after.is_object()) return false;
    const std::string& key = path[depth];
    size_t others = 0;
    if (before != nullptr) {
      // Side by side, as in reads_as, passing over `key` on both sides.
      auto wanted = after.begin();
      for (auto&& [name, member] : *before) {
        if (name.str() == key) continue;
        if (wanted != after.end() && wanted.key() == key) ++wanted;
        if (wanted == after.end() || wanted.key() != name.str() || !reads_as(member, *wanted)) return false;
        ++wanted;
        ++others;
      }
    }
    const toml::node* old = before != nullptr ? before->get(key) : nullptr;
    const bool last = depth + 1 == path.size();
    const bool present = replaced != nullptr || !kept.empty() || (!last && old != nullptr);
    auto member = after.find(key);
    if ((member != after.end()) != present || after.size() != others + (present ? 1 : 0)) return false;
    if (!present) return true;
    if (last) return reads_as_beside(replaced, kept, *member);
    return same_but_at(old != nullptr ? old->as_table() : nullptr, *member, path, depth + 1, replaced, kept);
  }

  // Whether `want` holds the members of `table` (if any) and the kept
  // sub-tables, and nothing else.
  static bool reads_as_beside(const toml::table* table, const Kept& kept, const json& want) {
    if (!want.is_object() || want.size() != (table != nullptr ? table->size() : 0) + kept.size()) return false;
    for (const auto& [key, node] : kept) {
      auto wanted = want.find(key);
      if ((table != nullptr && table->contains(key)) || wanted == want.end() || !reads_as(*node, *wanted)) return false;
    }
    if (table == nullptr) return true;
    for (auto&& [key, member] : *table) {
      auto wanted = want.find(key.str());
      if (wanted == want.end() || !reads_as(member, *wanted)) return false;
    }
    return true;
  }

  std::string_view text_;
  const Index& index_;
  const toml::table& root_;
};

enum class TableKind { Root, Header, Implicit, Dotted, Inline };

struct TableRef {
  TableKind kind = TableKind::Root;
  Path path;
  const toml::table* table = nullptr;
  int section = -1;  // Header: its own section; Dotted: where its lines are
};

Result<std::string> value_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return fail(std::string(kNoNull));
    case json::value_t::boolean: return std::string(value.get<bool>() ? "true" : "false");
    case json::value_t::number_unsigned: {
      auto number = value.get<std::uint64_t>();
      if (number <= kMaxTomlInteger) return std::to_string(number);
      return json(static_cast<double>(number)).dump();
    }
    case json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_float: return value.dump();
    case json::value_t::string: return toml_string(value.get_ref<const std::string&>());
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + TRY(value_text(value[i]));
      return out + "]";
    }
    case json::value_t::object: {
      if (value.empty()) return std::string("{}");
      std::string out = "{ ";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        out += (first ? "" : ", ") + key_text(it.key()) + " = " + TRY(value_text(*it));
        first = false;
      }
      return out + " }";
    }
    default: return fail(std::string(kTomlCannotEdit));
  }
}

// Where the comment lines right above the header at `header` start, and
// the blank lines above those; never before `floor`.
size_t leading_lines_start(std::string_view text, size_t floor, size_t header) {
  size_t at = header;
  bool in_comments = true;
  while (at > floor) {
    const size_t previous = line_start(text, at - 1);
    const std::string_view line = util::trim(text.substr(previous, at - previous));
    if (in_comments && !line.empty() && line.front() == '#') {
      at = previous;
      continue;
    }
    in_comments = false;
    if (!line.empty()) break;
    at = previous;
  }
  return at;
}

// `[path]` and the table's own keys, then each member table as a section
// of its own; a table holding only tables needs no header of its own.
Result<std::string> section_text(const Path& path, const json& table, const std::string& newline) {
  std::string keys;
  std::string sections;
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (it->is_object()) {
      Path child = path;
      child.push_back(it.key());
      sections += newline;
      sections += TRY(section_text(child, *it, newline));
    } else {
      keys += key_text(it.key()) + " = " + TRY(value_text(*it)) + newline;
    }
  }
  if (keys.empty() && !sections.empty()) return sections.substr(newline.size());
  std::string out = "[";
  out += path_text(path);
  out += ']';
  out += newline;
  return out + keys + sections;
}

// The sections after the last section of the parent's own, before the
// comments that lead into the next section; after everything else when
// there is none. Never inside the lines of a table that `splices` remove;
// `appended_at_end`: key lines were already added at the text's end.
Splice sections_splice(std::string_view text, const std::string& newline, std::string sections,
                       const SectionsPlace& place, bool appended_at_end, const std::vector<Splice>& splices) {
  if (place.next_header == std::string_view::npos) {
    std::string lead;
    if (!text.empty() && text.back() != '\n' && !appended_at_end) lead += newline;
    if (!text.empty() || appended_at_end) lead += newline;
    return {text.size(), text.size(), lead + sections};
  }
  size_t at = leading_lines_start(text, place.floor, place.next_header);
  for (bool moved = true; moved;) {
    moved = false;
    for (const Splice& splice : splices) {
      if (!splice.text.empty() || splice.begin >= at || at >= splice.end) continue;
      at = splice.end;
      moved = true;
    }
  }
  const bool blank_follows = util::trim(text.substr(at, line_end(text, at) - at)).empty();
  return {at, at, newline + sections + (blank_follows ? "" : newline)};
}

class TomlEditor {
 public:
  TomlEditor(std::string_view text, const toml::table& root)
      : text_(text), root_(root), index_(text, root), newline_(newline_of(text)) {}

  Result<void> edit_table(const TableRef& table, const json& before, const json& after) {
    for (const auto& [key, value] : before.items()) {
      if (!after.contains(key)) TRY(remove_key(table, key));
    }
    std::vector<std::pair<std::string, std::string>> added;
    std::vector<std::pair<Path, const json*>> new_tables;
    for (const auto& [key, value] : after.items()) {
      auto old = before.find(key);
      if (old != before.end() && same_value(*old, value)) continue;
      const toml::node* node = table.table->get(key);
      if (node && old != before.end() && old->is_object() && value.is_object() && node->is_table()) {
        TableRef child = TRY(child_ref(table, key, *node->as_table()));
        // Without a header line of its own, a table that loses every key
        // would vanish from the file; it is written as `{}` instead.
        bool would_vanish = value.empty() && (child.kind == TableKind::Dotted || child.kind == TableKind::Implicit);
        if (!would_vanish) {
          TRY(edit_table(child, *old, value));
          continue;
        }
      }
      std::string text = TRY(value_text(value));
      if (node && !is_table_section(*node) && !is_array_of_sections(*node)) {
        splices_.push_back({offset(node->source().begin), offset(node->source().end), std::move(text)});
        continue;
      }
      if (node && node->is_table() && table.kind != TableKind::Inline) {
        TableRef child = TRY(child_ref(table, key, *node->as_table()));
        if (child.kind == TableKind::Dotted) {
          replace_dotted(child, text);
          continue;
        }
      }
      if (node) TRY(remove_key(table, key));
      if (value.is_object() && takes_sections(table)) {
        Path path = table.path;
        path.push_back(key);
        new_tables.emplace_back(std::move(path), &value);
        continue;
      }
      added.emplace_back(key, std::move(text));
    }
    TRY(add(table, added));
    return add_sections(table, new_tables);
  }

  Result<std::string> print() const { return apply_splices(text_, splices_, kTomlCannotEdit); }

  bool reads_back_as(const json& after) const {
    return TomlWindow(text_, index_, root_).reads_back(splices_, after) ||
           toml_splices_read_back(text_, index_, splices_, after);
  }

  TableRef root() const { return TableRef{TableKind::Root, {}, &root_, -1}; }

 private:
  size_t offset(const toml::source_position& position) const { return index_.offset(position); }

  Result<TableRef> child_ref(const TableRef& parent, const std::string& key, const toml::table& table) const {
    TableRef child{TableKind::Inline, parent.path, &table, -1};
    child.path.push_back(key);
    if (table.is_inline()) return child;
    if (parent.kind == TableKind::Inline) return fail(std::string(kTomlCannotEdit));
    size_t pos = offset(table.source().begin);
    std::string_view line = util::trim(text_.substr(line_start(text_, pos), line_end(text_, pos) - line_start(text_, pos)));
    if (int section = index_.header_of(pos, child.path); section >= 0) {
      child.kind = TableKind::Header;
      child.section = section;
    } else if (!line.empty() && line.front() == '[') {
      child.kind = TableKind::Implicit;
    } else {
      child.kind = TableKind::Dotted;
      child.section = index_.section_at(pos);
    }
    return child;
  }

  // Every line and section that defines something at or below `path`.
  void remove_path(const Path& path) {
    for (const auto& entry : index_.entries()) {
      if (has_prefix(entry.path, path)) splices_.push_back({entry.begin, entry.end, ""});
    }
    const auto& sections = index_.sections();
    for (size_t i = 0; i < sections.size(); ++i) {
      if (!has_prefix(sections[i].path, path)) continue;
      size_t end = sections[i].content_end;
      // The blank lines after it go with it; comments there may belong to the next section.
      while (end < text_.size() && util::trim(text_.substr(end, line_end(text_, end) - end)).empty()) {
        end = line_end(text_, end);
      }
      splices_.push_back({sections[i].begin, end, ""});
    }
  }

  // A table written as dotted keys keeps its place: the new line stands
  // where its first line stood.
  void replace_dotted(const TableRef& child, const std::string& text) {
    const auto& entries = index_.entries();
    auto first = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
      return entry.section == child.section && has_prefix(entry.path, child.path);
    });
    size_t depth = child.section < 0 ? 0 : index_.sections()[static_cast<size_t>(child.section)].path.size();
    size_t at = first->begin;
    size_t indent_end = at;
    while (indent_end < text_.size() && (text_[indent_end] == ' ' || text_[indent_end] == '\t')) ++indent_end;
    std::string line = std::string(text_.substr(at, indent_end - at)) + path_text(child.path, depth) + " = " + text;
    remove_path(child.path);
    splices_.push_back({at, at, line + newline_});
  }

  Result<void> remove_key(const TableRef& table, const std::string& key) {
    const toml::node* node = table.table->get(key);
    if (!node) return {};
    if (table.kind != TableKind::Inline) {
      Path path = table.path;
      path.push_back(key);
      remove_path(path);
      return {};
    }
    removed_inline_[table.table].insert(key);
    return {};
  }

  struct InlineMember {
    std::string key;
    size_t begin = 0;  // the key's start
    size_t end = 0;    // past the value
  };

  // Members of an inline table in the order they are written.
  Result<std::vector<InlineMember>> inline_members(const toml::table& table) const {
    std::vector<InlineMember> members;
    for (auto&& [key, node] : table) {
      if (node.is_table() && !node.as_table()->is_inline()) return fail(std::string(kTomlCannotEdit));
      members.push_back({std::string(key.str()), offset(key.source().begin), offset(node.source().end)});
    }
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
    return members;
  }

  // New keys go after the last line of the table's own lines, in that
  // line's indentation; a table that has only sub-sections gets a section.
  Result<void> add(const TableRef& table, const std::vector<std::pair<std::string, std::string>>& added) {
    if (table.kind == TableKind::Inline) return edit_inline(table, added);
    if (added.empty()) return {};
    const Entry* anchor = nullptr;
    for (const auto& entry : index_.entries()) {
      bool belongs = false;
      switch (table.kind) {
        case TableKind::Root: belongs = entry.section == -1; break;
        case TableKind::Header: belongs = entry.section == table.section; break;
        case TableKind::Dotted: belongs = entry.section == table.section && has_prefix(entry.path, table.path); break;
        default: break;
      }
      if (belongs) anchor = &entry;
    }
    std::string prefix;
    if (table.kind == TableKind::Dotted) {
      size_t depth = table.section < 0 ? 0 : index_.sections()[static_cast<size_t>(table.section)].path.size();
      prefix = path_text(table.path, depth) + ".";
    }
    std::string indent;
    size_t at = 0;
    if (anchor) {
      at = anchor->end;
      size_t first = anchor->begin;
      while (first < text_.size() && (text_[first] == ' ' || text_[first] == '\t')) ++first;
      indent = std::string(text_.substr(anchor->begin, first - anchor->begin));
    } else if (table.kind == TableKind::Header) {
      at = index_.sections()[static_cast<size_t>(table.section)].header_end;
    } else {
      at = text_.size();
      for (const auto& section : index_.sections()) {
        if (table.kind == TableKind::Root || has_prefix(section.path, table.path)) {
          at = section.begin;
          break;
        }
      }
    }
    std::string lines;
    appended_at_end_ = appended_at_end_ || at == text_.size();
    if (at == text_.size() && !text_.empty() && text_.back() != '\n') lines += newline_;
    if (table.kind == TableKind::Implicit) lines += "[" + path_text(table.path) + "]" + newline_;
    for (const auto& [key, value] : added) lines += indent + prefix + key_text(key) + " = " + value + newline_;
    if (!anchor && at < text_.size() && table.kind != TableKind::Header) lines += newline_;
    splices_.push_back({at, at, std::move(lines)});
    return {};
  }

  // A new table under a table that has a header, or under the root, gets
  // its own `[header]` section, as agents write `[mcp_servers.<name>]`:
  // written inline, later edits by other tools could not add a section
  // below it.
  static bool takes_sections(const TableRef& table) {
    return table.kind == TableKind::Root || table.kind == TableKind::Header || table.kind == TableKind::Implicit;
  }

  Result<void> add_sections(const TableRef& table, const std::vector<std::pair<Path, const json*>>& tables) {
    if (tables.empty()) return {};
    std::string sections;
    for (const auto& [path, value] : tables) {
      if (!sections.empty()) sections += newline_;
      sections += TRY(section_text(path, *value, newline_));
    }
    const auto& all = index_.sections();
    size_t next = all.size();
    size_t floor = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (has_prefix(all[i].path, table.path)) {
        next = i + 1;
        floor = all[i].content_end;
      }
    }
    const SectionsPlace place{floor, next < all.size() ? all[next].begin : std::string_view::npos};
    splices_.push_back(sections_splice(text_, newline_, std::move(sections), place, appended_at_end_, splices_));
    return {};
  }

  // A removed member takes the text up to the next member's key; the last
  // one takes the comma before it. New members follow the last kept one.
  Result<void> edit_inline(const TableRef& table, const std::vector<std::pair<std::string, std::string>>& added) {
    auto members = TRY(inline_members(*table.table));
    const auto& removed = removed_inline_[table.table];
    auto is_removed = [&](const InlineMember& m) { return removed.count(m.key) > 0; };
    std::string items;
    for (const auto& [key, value] : added) items += (items.empty() ? "" : ", ") + key_text(key) + " = " + value;
    auto last_kept = std::find_if(members.rbegin(), members.rend(), [&](const auto& m) { return !is_removed(m); });
    if (last_kept == members.rend()) {
      if (removed.empty() && added.empty()) return {};
      splices_.push_back({offset(table.table->source().begin), offset(table.table->source().end),
                          items.empty() ? "{}" : "{ " + items + " }"});
      return {};
    }
    for (size_t i = 0; i < members.size(); ++i) {
      if (!is_removed(members[i])) continue;
      if (i + 1 < members.size()) {
        splices_.push_back({members[i].begin, members[i + 1].begin, ""});
      } else {
        splices_.push_back({last_kept->end, members[i].end, ""});
      }
    }
    if (!items.empty()) splices_.push_back({last_kept->end, last_kept->end, ", " + items});
    return {};
  }

  std::string_view text_;
  const toml::table& root_;
  Index index_;
  std::string newline_;
  std::vector<Splice> splices_;
  std::map<const toml::table*, std::set<std::string>> removed_inline_;
  bool appended_at_end_ = false;  // key lines were added at the text's end
};

}  // namespace

namespace {

struct TomlSyntax final : Syntax {
  explicit TomlSyntax(toml::table read) : root(std::move(read)) {}
  toml::table root;
};

}  // namespace

Result<json> parse_toml(std::string_view text, std::shared_ptr<const Syntax>* kept, LimitsSeen* seen) {
  toml::table root = TRY(read_toml(text));
  auto document = to_json(root, seen);
  if (!document) return fail(std::string(kInvalidToml));
  if (kept) *kept = std::make_shared<const TomlSyntax>(std::move(root));
  return std::move(*document);
}

Result<std::string> toml_value(const json& value) { return value_text(value); }

bool toml_sections_read_back(std::string_view text, const std::vector<Splice>& splices, const json& after) {
  auto read = read_toml(text);
  if (!read) return false;
  return TomlWindow(text, Index(text, *read), *read).reads_back(splices, after);
}

bool toml_reads_back(std::string_view text, const std::vector<Splice>& splices, const json& after) {
  auto read = read_toml(text);
  if (!read) return false;
  const Index index(text, *read);
  return TomlWindow(text, index, *read).reads_back(splices, after) || toml_splices_read_back(text, index, splices, after);
}

Result<Edited> edit_toml(std::string_view text, const json& before, const json& after, const Syntax* syntax) {
  if (is_blank(text)) text = {};
  const auto* kept = dynamic_cast<const TomlSyntax*>(syntax);
  Result<toml::table> read = kept ? Result<toml::table>() : read_toml(text);
  if (!read) return fail(std::string(kTomlCannotEdit));
  TomlEditor editor(text, kept ? kept->root : *read);
  TRY(editor.edit_table(editor.root(), before, after));
  Edited edited{TRY(editor.print())};
  edited.verified = !text.empty() && editor.reads_back_as(after);
  return edited;
}

}  // namespace corvandel::connections::codec::detail

namespace corvandel::connections::codec {

using nlohmann::json;

namespace {

// `value` under the keys of `path` from `from` on, innermost last.
json nested_under(const std::vector<std::string>& path, size_t from, json value) {
  for (size_t i = path.size(); i > from; --i) {
    json outer = json::object();
    outer[path[i - 1]] = std::move(value);
    value = std::move(outer);
  }
  return value;
}

// Whether the new sections, read alone, hold exactly `expected`.
bool new_sections_read_as(const std::string& sections, const json& expected) {
  toml::table read;
  try {
    read = util::parse_toml(sections);
  } catch (const toml::parse_error&) {
    return false;
  }
  const auto document = detail::to_json(read);
  return document && same_value(*document, expected);
}

}  // namespace

Result<std::optional<std::string>> add_toml_table(std::string_view text, const std::vector<std::string>& path,
                                                  const json& table) {
  using detail::Path;
  if (path.empty() || !table.is_object() || detail::is_blank(text)) return std::optional<std::string>();
  const auto outline = detail::TomlOutline::read(text);
  const auto found = outline ? outline->new_table_at(path) : std::nullopt;
  if (!found) return std::optional<std::string>();
  // The limits `edit` checks on the new document: only the tables along
  // the path change, and the new one is the first that is not there.
  for (size_t level = 0; level < found->fields.size(); ++level) {
    if (found->fields[level] + (level == found->existing ? 1 : 0) > detail::kMaxObjectFields) {
      return fail(std::string(detail::kTooManyFields));
    }
  }
  const json added = nested_under(path, found->existing + 1, table);
  TRY(detail::bounded(added, static_cast<int>(found->existing) + 1));
  // As the editor writes a table new to its parent.
  const std::string newline = detail::newline_of(text);
  const Path added_path(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(found->existing) + 1);
  std::string sections = TRY(detail::section_text(added_path, added, newline));
  detail::Splice splice = detail::sections_splice(text, newline, std::move(sections), found->place, false, {});
  if (!new_sections_read_as(splice.text, nested_under(path, 0, table))) return std::optional<std::string>();
  return std::optional<std::string>(TRY(detail::apply_splices(text, {std::move(splice)}, detail::kTomlCannotEdit)));
}

}  // namespace corvandel::connections::codec
