/*
 * Turns a TOML text or the environment into typed settings, each tied to its row of the key table.
 * A file is measured for nesting, then parsed, then walked in document order, while the
 * environment is read row by row. Both routes end in the same checks (ranged, boolean, providers,
 * text_value), so a value follows the same limits wherever it is written. The walk and the
 * environment loop go on after a bad value to gather further issues, and a single issue withholds
 * all the settings.
 */
#include "core/setup/config/parse.h"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <utility>

#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/toml_names.h"
#include "core/base/util/toml_parse.h"
#include "core/setup/config/config_internal.h"
#include "core/setup/config/nesting.h"
#include "core/setup/config/values.h"
#include "core/setup/config/walk.h"

namespace corvandel::config::parse {

namespace {

namespace kind = keys::kind;
using keys::KeySpec;
using keys::Val;
using ValueOr = tl::expected<Val, std::string>;

std::string quoted_key(std::string_view key) {
  std::string out = "`";
  out.append(key).append("`");
  return out;
}

// `rest` follows the quoted key directly, so callers start it with their own space or punctuation:
// " must be a string" or ": unknown provider".
tl::unexpected<std::string> refuse(std::string_view key, std::string_view rest) {
  return tl::unexpected(quoted_key(key).append(rest));
}

std::string joined(const std::vector<std::string_view>& words, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(words[i]);
  }
  return out;
}

// Collects the part of each key before its first dot, once each, in the order of the key table.
// The linear search keeps that order, which a set would lose.
std::vector<std::string_view> sections() {
  std::vector<std::string_view> out;
  for (const KeySpec& row : keys::KEYS) {
    std::string_view section = row.key.substr(0, row.key.find('.'));
    if (std::find(out.begin(), out.end(), section) == out.end()) out.push_back(section);
  }
  return out;
}

// True when some row's key continues `full_key` with a dot. The size test comes first so that the
// index after the prefix is in range, and the dot test keeps "mem" from matching "memory.backend".
bool is_section(std::string_view full_key) {
  return std::any_of(keys::KEYS.begin(), keys::KEYS.end(), [&](const KeySpec& row) {
    return row.key.size() > full_key.size() && row.key.starts_with(full_key) &&
           row.key[full_key.size()] == '.';
  });
}

// Both bounds are accepted values.
ValueOr ranged(const KeySpec& row, const kind::Int& range, std::int64_t value) {
  if (value < range.min || value > range.max) {
    return refuse(row.key, " must be " + std::to_string(range.min) + "\u2013" +
                                std::to_string(range.max) + ", not " + std::to_string(value));
  }
  return Val{value};
}

// A row of the AlwaysFalse kind still accepts an explicit false; only true is refused.
ValueOr boolean(const KeySpec& row, bool value) {
  if (value && std::holds_alternative<kind::AlwaysFalse>(row.kind)) {
    return refuse(row.key,
                  " cannot be true: Corvandel sends no telemetry, so there is nothing to enable");
  }
  return Val{value};
}

bool is_bool_kind(const KeySpec& row) {
  return std::holds_alternative<kind::Bool>(row.kind) ||
         std::holds_alternative<kind::AlwaysFalse>(row.kind);
}

// Keeps empty pieces, so "claude," gives "claude" and "", and empty text gives one empty name.
// Nothing is refused here: providers() later rejects an empty name as unknown.
std::vector<std::string> split_providers(std::string_view text) {
  std::vector<std::string> names;
  while (true) {
    size_t comma = text.find(',');
    names.emplace_back(util::trim_unicode(text.substr(0, comma)));
    if (comma == std::string_view::npos) return names;
    text.remove_prefix(comma + 1);
  }
}

// Expects text already trimmed by parse_env. Unlike file_value, it has to derive the type from the
// text, so only the exact words 1, true, 0 and false count as booleans; "True" is refused.
ValueOr env_value(const KeySpec& row, std::string_view text) {
  if (const auto* range = std::get_if<kind::Int>(&row.kind)) {
    auto number = util::parse_signed_decimal(text);
    if (!number) return refuse(row.key, " must be an integer");
    return ranged(row, *range, *number);
  }
  if (is_bool_kind(row)) {
    if (text == "1" || text == "true") return boolean(row, true);
    if (text == "0" || text == "false") return Val{false};
    return refuse(row.key, " must be true or false");
  }
  if (std::holds_alternative<kind::Providers>(row.kind)) {
    return providers(row.key, split_providers(text));
  }
  return text_value(row, text);
}

// Arrays written as [[name]] hold tables that are not inline; an inline
// array of inline tables is an ordinary value.
bool is_array_of_tables(const toml::node& item) {
  // The emptiness test must precede front(). An empty or mixed array counts as an ordinary value
  // and is judged later by its row's kind.
  const toml::array* array = item.as_array();
  if (array == nullptr || array->empty() || !array->is_array_of_tables()) return false;
  return !array->front().as_table()->is_inline();
}

// The byte offset of a reader position (1-based line, column counted in
// characters); none when the reader gave no position.
std::optional<size_t> byte_offset(std::string_view text, const toml::source_position& position) {
  if (position.line == 0) return std::nullopt;
  size_t offset = 0;
  for (toml::source_index line = 1; line < position.line; ++line) {
    size_t newline = text.find('\n', offset);
    if (newline == std::string_view::npos) return text.size();
    offset = newline + 1;
  }
  for (toml::source_index column = 1; column < position.column && offset < text.size(); ++column) {
    // A column past the end of its line stops at the newline instead of running into the next
    // line.
    if (text[offset] == '\n') break;
    ++offset;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so a two-byte letter such as "é"
    // advances the offset by two but the column by one.
    while (offset < text.size() && (static_cast<std::uint8_t>(text[offset]) & 0xC0) == 0x80) {
      ++offset;
    }
  }
  return offset;
}

std::uint32_t line_of(std::string_view text, std::optional<size_t> offset) {
  if (!offset) return 1;
  size_t end = std::min(*offset, text.size());
  return 1 + static_cast<std::uint32_t>(std::count(text.begin(), text.begin() + end, '\n'));
}

using Entry = std::pair<const toml::key*, const toml::node*>;

// Prefers where the key was written and falls back to the value's position when the key carries
// none. The reference points into the parsed table, which must outlive it.
const toml::source_position& position_of(const Entry& entry) {
  if (entry.first->source().begin) return entry.first->source().begin;
  return entry.second->source().begin;
}

// toml++ keeps a table's entries sorted by key; the walk reports them in
// the order they were written.
std::vector<Entry> in_document_order(const toml::table& table) {
  // Holds pointers into `table`, so the result is usable only while the table lives and is
  // unchanged. Entries with equal positions keep the table's own order, thanks to the stable sort.
  std::vector<Entry> entries;
  for (auto&& [key, item] : table) entries.emplace_back(&key, &item);
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const auto& pa = position_of(a);
    const auto& pb = position_of(b);
    return std::tie(pa.line, pa.column) < std::tie(pb.line, pb.column);
  });
  return entries;
}

}  // namespace

std::string Issue::text() const { return location + ": " + message; }

void Walk::table(const toml::table& table, std::string_view prefix) {
  walk_table(table, prefix, table.is_inline());
}

// Once `in_value` is true it is passed down unchanged, so everything below an inline table counts
// as part of a value.
void Walk::walk_table(const toml::table& table, std::string_view prefix, bool in_value) {
  for (const auto& [key, item] : in_document_order(table)) entry(*key, *item, prefix, in_value);
}

void Walk::entry(const toml::key& key, const toml::node& item, std::string_view prefix,
                 bool in_value) {
  // The key "backend" under the prefix "memory" becomes "memory.backend", the form in which the
  // key table is searched.
  std::string full_key(key.str());
  if (!prefix.empty()) full_key = std::string(prefix) + "." + full_key;
  std::optional<size_t> place = byte_offset(text, key.source().begin);
  if (!place) place = byte_offset(text, item.source().begin);
  auto add_issue = [&](std::string message) {
    issues.push_back(Issue{locate(path, text, place), std::move(message)});
  };

  const toml::table* table = item.as_table();
  bool section = is_section(full_key);
  // Sections are settled before the key lookup: a table there is descended into, while anything
  // else, such as `memory = 1` or [[memory]], is refused with a hint on how to write it.
  if (table != nullptr && section) {
    walk_table(*table, full_key, in_value || table->is_inline());
    return;
  }
  if (section) {
    add_issue(quoted_key(full_key) + " is a section; write [" + full_key +
              "] and put its keys below it");
    return;
  }
  // An unknown table is reported once by its own name; its entries are not visited.
  const KeySpec* row = keys::find(full_key);
  if (row == nullptr) {
    add_issue(unknown(full_key));
    return;
  }
  // Tested before the value is validated, so a key that a project may not set is reported for
  // being there, whatever its value. memory.backend is dropped without a setting or an issue.
  if (project && !row->project) {
    // A project must not pick the memory backend, but a shared project file
    // that names one is not an error either.
    if (row->key != "memory.backend") {
      add_issue(quoted_key(full_key) +
                " can only be set in the user config ($CORVANDEL_HOME/config.toml)");
    }
    return;
  }
  // A table passes only if it is inline or lies within an inline one, and an array only if it is
  // not written as [[name]]. `x = {a = 1}` therefore goes on to file_value, which refuses it by
  // type, while [x] is refused here.
  bool is_value = table != nullptr ? in_value || table->is_inline() : !is_array_of_tables(item);
  if (!is_value) {
    add_issue(quoted_key(full_key) + " must be a value, not a table");
    return;
  }
  auto value = file_value(*row, item);
  if (!value) {
    add_issue(std::move(value).error());
    return;
  }
  settings.push_back(Setting{Source{Source::File{path, line_of(text, place), project}},
                             std::move(*value), row});
}

// Goes by the type that TOML gave the item and converts nothing: for an integer row both "8" in
// quotes and 8.0 are refused, though the same digits in a variable would be parsed.
tl::expected<Val, std::string> file_value(const KeySpec& row, const toml::node& item) {
  if (const auto* range = std::get_if<kind::Int>(&row.kind)) {
    const auto* integer = item.as_integer();
    if (integer == nullptr) {
      return refuse(row.key, " must be an integer, not a " + std::string(util::toml_type_name(item, util::TableName::InlineTable)));
    }
    return ranged(row, *range, integer->get());
  }
  if (is_bool_kind(row)) {
    const auto* flag = item.as_boolean();
    if (flag == nullptr) return refuse(row.key, " must be true or false");
    return boolean(row, flag->get());
  }
  if (std::holds_alternative<kind::Providers>(row.kind)) {
    const toml::array* array = item.as_array();
    auto is_string = [](const toml::node& element) { return element.is_string(); };
    // The null test guards the iteration. An empty array passes all_of and is refused by
    // providers() instead.
    bool all_strings =
        array != nullptr && std::all_of(array->begin(), array->end(), is_string);
    if (!all_strings) return refuse(row.key, " must be a list of names, e.g. [\"claude\"]");
    std::vector<std::string> names;
    for (const toml::node& element : *array) names.push_back(element.as_string()->get());
    return providers(row.key, names);
  }
  const auto* string = item.as_string();
  if (string == nullptr) return refuse(row.key, " must be a string");
  return text_value(row, string->get());
}

Parsed parse_file(const std::filesystem::path& path, std::string_view text, bool project) {
  // Must stay ahead of parse_toml, which descends once per level; text beyond the limit never
  // reaches it.
  if (auto beyond = nesting_beyond(text)) {
    return tl::unexpected(std::vector<Issue>{Issue{
        locate(path, text, *beyond), "nests deeper than " + std::to_string(kMaxNesting) + " levels"}});
  }
  toml::table root;
  // A syntax error arrives as an exception and leaves no tree to walk, so it becomes the only
  // issue returned.
  try {
    root = util::parse_toml(text);
  } catch (const toml::parse_error& error) {
    std::string message(util::trim_unicode(error.description()));
    return tl::unexpected(std::vector<Issue>{
        Issue{locate(path, text, byte_offset(text, error.source().begin)), std::move(message)}});
  }
  // The two empty braces start the settings and issues lists. The walk keeps only a view of
  // `text`, so the caller's buffer must stay alive until it ends.
  Walk walk{{}, {}, path, text, project};
  walk.table(root, "");
  if (!walk.issues.empty()) return tl::unexpected(std::move(walk.issues));
  // A member is not moved implicitly on return; without std::move the whole list would be copied.
  return std::move(walk.settings);
}

Parsed parse_env(const EnvLookup& lookup) {
  std::vector<Setting> settings;
  std::vector<Issue> issues;
  // The loop variable must be a reference, because each setting stores the address of its row in
  // the key table; a copy would leave that pointer dangling.
  for (const KeySpec& row : keys::KEYS) {
    if (!row.env) continue;
    std::string name(*row.env);
    std::optional<std::string> raw = lookup(name);
    if (!raw) continue;
    auto value = env_value(row, util::trim_unicode(*raw));
    if (value) {
      settings.push_back(Setting{Source{Source::Env{name}}, std::move(*value), &row});
    } else {
      issues.push_back(Issue{"env " + name, std::move(value).error()});
    }
  }
  if (!issues.empty()) return tl::unexpected(std::move(issues));
  return settings;
}

// The last check for every text kind, from files and variables alike. Each test applies to its own
// kind alone, and text that no test refuses is stored unchanged.
tl::expected<Val, std::string> text_value(const KeySpec& row, std::string_view text) {
  if (const auto* choice = std::get_if<kind::Choice>(&row.kind)) {
    if (std::find(choice->words.begin(), choice->words.end(), text) == choice->words.end()) {
      std::vector<std::string_view> words(choice->words.begin(), choice->words.end());
      return refuse(row.key, " must be one of " + joined(words, ", ") + ", not \"" +
                                  std::string(text) + "\"");
    }
  }
  if (std::holds_alternative<kind::Path>(row.kind) && !values::is_path(text)) {
    return refuse(row.key, " must be a path of 1\u20134096 printable characters");
  }
  if (std::holds_alternative<kind::Bind>(row.kind) && !values::is_bind(text)) {
    return refuse(row.key, " must be host:port, e.g. 127.0.0.1:8090");
  }
  if (auto message = values::check(row.kind, row.key, text)) return tl::unexpected(*message);
  return Val{std::string(text)};
}

tl::expected<Val, std::string> providers(std::string_view key,
                                         const std::vector<std::string>& names) {
  // The size test guards both indexes. Comparing one pair is enough, since more than two names are
  // refused anyway.
  bool repeated = names.size() == 2 && names[0] == names[1];
  if (names.empty() || names.size() > 2 || repeated) {
    return refuse(key, " lists one or two distinct providers, first choice first");
  }
  for (const std::string& name : names) {
    if (name != "claude" && name != "codex") {
      return refuse(key, ": unknown provider \"" + name + "\"; use claude or codex");
    }
  }
  return Val{names};
}

// Gives "path:line:column", or just the path when there is no offset. For "a=1\nb=2" and offset 6,
// the line starts at 4, so the result ends in ":2:3". The column counts bytes from 1.
std::string locate(const std::filesystem::path& path, std::string_view text,
                   std::optional<size_t> offset) {
  std::string location = util::path_text(path);
  if (!offset) return location;
  size_t end = std::min(*offset, text.size());
  size_t line_start = 0;
  // The search starts one byte before the offset, so that a newline at the offset itself is not
  // taken for the start of its line. At offset 0 that subtraction would wrap around.
  if (end > 0) {
    size_t newline = text.rfind('\n', end - 1);
    if (newline != std::string_view::npos) line_start = newline + 1;
  }
  location.append(":").append(std::to_string(line_of(text, end)));
  location.append(":").append(std::to_string(end - line_start + 1));
  return location;
}

std::string unknown(std::string_view full_key) {
  if (full_key == "paths.data_dir") {
    return "`paths.data_dir` cannot be set in config.toml because the file lives inside it; set "
           "CORVANDEL_HOME instead";
  }
  // A key without a dot serves as its own section name. If any row lies in that section, the
  // message lists the keys it accepts; otherwise it lists the known sections.
  std::string_view section = full_key.substr(0, full_key.find('.'));
  std::vector<std::string_view> accepted;
  for (const KeySpec& row : keys::KEYS) {
    if (row.key.size() > section.size() && row.key.starts_with(section) &&
        row.key[section.size()] == '.') {
      accepted.push_back(row.key.substr(section.size() + 1));
    }
  }
  if (!accepted.empty()) {
    return "unknown key " + quoted_key(full_key) + "; [" + std::string(section) +
           "] accepts: " + joined(accepted, ", ");
  }
  return "unknown section " + quoted_key(section) + "; known sections: " +
         joined(sections(), ", ");
}

}  // namespace corvandel::config::parse
