// Every table refuses keys it does not list. The four setup sub-records
// (native setups, the MCP fallback, recommended settings, the port formula)
// may also be written as an array of their values in field order, which
// may stop after the last value given.
#include "core/memory/registry/reader.h"

#include <algorithm>
#include <limits>
#include <span>

#include <toml++/toml.h>

#include "core/base/util/toml_parse.h"

namespace corvandel::memory::registry::detail {
namespace {

using Keys = std::span<const std::string_view>;

// The key lists drive both the unknown-key check and the wording of its error. A key that a reader
// below asks for has to be listed here as well, because Fields::open refuses a table holding an
// unlisted key before any value is read.
constexpr std::string_view kToolRecordKeys[] = {"format",
                                                "id",
                                                "name",
                                                "summary",
                                                "docs_url",
                                                "kind",
                                                "capabilities",
                                                "detection",
                                                "native",
                                                "mcp_fallback",
                                                "recommended_settings"};
constexpr std::string_view kCapabilitiesKeys[] = {"capture", "recall"};
constexpr std::string_view kDetectionKeys[] = {"mcp_names",
                                               "command_markers",
                                               "url_markers",
                                               "binaries",
                                               "state_dirs",
                                               "env_names",
                                               "ports",
                                               "port_formula",
                                               "plugin_ids",
                                               "hook_markers",
                                               "tools_list_markers",
                                               "instruction_files",
                                               "user_instruction_files"};
// For a positional shape the order is part of the format: value i of an array belongs to key i, so
// [4000, 50] sets base to 4000 and mod_uid to 50. Inserting or reordering keys would silently
// change what existing arrays mean; a new key belongs at the end.
constexpr std::string_view kPortFormulaKeys[] = {"base", "mod_uid", "settings_file", "settings_key"};
// The required capabilities come fifth, so an array form needs at least five values, with empty
// arrays standing in for commands and in_app when there are none.
constexpr std::string_view kNativeKeys[] = {"cli",   "commands", "in_app",   "source_url",   "capabilities", "inherits",
                                            "ships", "role",     "verified", "placeholders", "notes"};
// The required source_url is the eighth key, so an array form has to spell out the seven values
// before it, optional ones included.
constexpr std::string_view kFallbackKeys[] = {"server_name", "transport",   "command",    "args", "url",
                                              "env_names",   "always_load", "source_url", "notes"};
constexpr std::string_view kSettingKeys[] = {"name", "value", "source_url", "notes"};
// Used for the error text alone; read_kind compares the same words itself, so the two have to
// change together.
constexpr std::string_view kToolKinds[] = {"memory", "rules"};

// What Fields needs to know about one kind of record. The members are views of constants with
// static storage, so copying a Shape is cheap and the copy cannot dangle.
struct Shape {
  std::string_view name;  // "struct NativeSetup"
  Keys keys;
  bool positional = false;  // may be written as an array of values in key order
};

constexpr Shape kToolRecord{"struct ToolRecord", kToolRecordKeys};
constexpr Shape kCapabilities{"struct Capabilities", kCapabilitiesKeys};
constexpr Shape kDetection{"struct DetectionSignature", kDetectionKeys};
constexpr Shape kPortFormula{"struct PortFormula", kPortFormulaKeys, true};
constexpr Shape kNative{"struct NativeSetup", kNativeKeys, true};
constexpr Shape kFallback{"struct McpFallback", kFallbackKeys, true};
constexpr Shape kSetting{"struct RecommendedSetting", kSettingKeys, true};

// "expected `a` or `b`", or "expected one of `a`, `b`, `c`", as the JSON
// reader words it.
std::string expected_one_of(Keys keys) {
  // Two choices read better as a plain "or"; other counts take the list form below.
  if (keys.size() == 2) return "expected `" + std::string(keys[0]) + "` or `" + std::string(keys[1]) + "`";
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i > 0 ? ", `" : "`") + std::string(keys[i]) + "`";
  return out;
}

// " at `path` (line N)"; nothing for the document itself.
std::string where(const toml::node& node, const std::string& path) {
  // An empty path means the document root, where a location would add nothing.
  if (path.empty()) return "";
  std::string out = " at `" + path + "`";
  // toml++ counts lines from 1 and leaves 0 on a node without a source position, so the line is
  // then omitted.
  if (const auto line = node.source().begin.line; line > 0) out += " (line " + std::to_string(line) + ")";
  return out;
}

// Keys at the root get no leading dot: "detection" stays as it is, and "ports" below it becomes
// "detection.ports".
std::string child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Indexes count from zero, so the first native setup is "native[0]" and its cli is reported as
// "native[0].cli".
std::string element(const std::string& path, std::size_t index) { return path + "[" + std::to_string(index) + "]"; }

std::string type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

Error invalid_type(const toml::node& node, const std::string& path, std::string_view expected) {
  return Error::msg("invalid type: " + type_name(node) + ", expected " + std::string(expected) + where(node, path));
}

// One table, or one positional array, read against a fixed key list.
class Fields {
 public:
  // Checks the outer form before any value is read, and is the way to obtain a Fields, as the
  // constructor is private. On success exactly one of table_ and array_ is set, which find relies
  // on. A node that is neither a table nor a permitted array is refused with the caller's
  // `expected` wording.
  static Result<Fields> open(const toml::node& node, std::string path, const Shape& shape, std::string_view expected) {
    Fields fields(node, std::move(path), shape);
    if (const auto* table = node.as_table()) {
      fields.table_ = table;
      // toml++ keeps a table's keys sorted, so when several are unknown the error names the first
      // in sort order, not the first in the text. Its location is that of the offending value.
      for (auto&& [key, value] : *table) {
        if (std::find(shape.keys.begin(), shape.keys.end(), key.str()) == shape.keys.end()) {
          return fail("unknown field `" + std::string(key.str()) + "` in " + std::string(shape.name) + ", " +
                      expected_one_of(shape.keys) + where(value, child(fields.path_, key.str())));
        }
      }
      return fields;
    }
    if (const auto* array = node.as_array(); array && shape.positional) {
      fields.array_ = array;
      // Too many values are refused here because the extra ones have no key. Too few are let
      // through: need() later names the required key that has no value. A port formula with five
      // values fails against its four keys, while one with two is complete.
      if (array->size() > shape.keys.size()) {
        return fail("invalid length " + std::to_string(array->size()) + ", expected at most " +
                    std::to_string(shape.keys.size()) + " values for " + std::string(shape.name) +
                    where(node, fields.path_));
      }
      return fields;
    }
    return fail(invalid_type(node, fields.path_, expected));
  }

  // Hides which of the two forms was written: null means an absent table key or an array that
  // ended before the key's position. The readers can therefore treat both alike.
  const toml::node* find(std::string_view key) const {
    if (table_) return table_->get(key);
    // The key's position in the list is its index in the array. With two values given,
    // "settings_file" has index 2 and yields null. An unlisted key gets the list's size as its
    // index, which open() guarantees is not below the array's size, so it yields null too.
    const auto index =
        static_cast<std::size_t>(std::find(shape_.keys.begin(), shape_.keys.end(), key) - shape_.keys.begin());
    return index < array_->size() ? array_->get(index) : nullptr;
  }

  // A missing value has no node of its own, so the error carries the path and line of the
  // enclosing table or array.
  Result<const toml::node*> need(std::string_view key) const {
    if (const auto* node = find(key)) return node;
    return fail("missing field `" + std::string(key) + "` in " + std::string(shape_.name) + where(*node_, path_));
  }

  // Array values are reported by key name as well, as in "recommended_settings[0].value", so a
  // message reads the same for both forms.
  std::string at(std::string_view key) const { return child(path_, key); }

 private:
  Fields(const toml::node& node, std::string path, const Shape& shape)
      : node_(&node), path_(std::move(path)), shape_(shape) {}

  // The node pointers borrow from the parsed document, which has to outlive this object.
  // read_record keeps that document alive until the whole record has been built.
  const toml::node* node_;
  std::string path_;
  Shape shape_;
  const toml::table* table_ = nullptr;
  const toml::array* array_ = nullptr;
};

// Returns a copy of the text, so the finished record does not depend on the parsed document.
Result<std::string> read_string(const toml::node& node, const std::string& path) {
  if (const auto* value = node.as_string()) return value->get();
  return fail(invalid_type(node, path, "a string"));
}

// Nothing is converted: the integer 1 and the string "true" are both refused.
Result<bool> read_bool(const toml::node& node, const std::string& path) {
  if (const auto* value = node.as_boolean()) return value->get();
  return fail(invalid_type(node, path, "a boolean"));
}

// Reads a TOML integer, which is signed and 64 bits wide, into a narrower unsigned type and
// refuses what does not fit.
template <class Unsigned>
Result<Unsigned> read_unsigned(const toml::node& node, const std::string& path) {
  // The name is chosen by size alone: two bytes give u16 and anything else u32. Another width
  // would need its own name here.
  constexpr std::string_view kName = sizeof(Unsigned) == 2 ? "u16" : "u32";
  const auto* value = node.as_integer();
  if (!value) return fail(invalid_type(node, path, kName));
  const std::int64_t number = value->get();
  // The range is tested before the narrowing cast, which would otherwise wrap: for u16, 65535
  // passes, while 65536 would turn into 0 and -1 into 65535.
  if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<Unsigned>::max()) {
    return fail("invalid value: integer `" + std::to_string(number) + "`, expected " + std::string(kName) +
                where(node, path));
  }
  return static_cast<Unsigned>(number);
}

// Applies `read` to the elements in order and stops at the first failure, so no partial list is
// returned. The item type is taken from the Result that `read` returns. An empty array gives an
// empty vector, and duplicates are kept.
template <class Read>
auto read_list(const toml::node& node, const std::string& path, Read read)
    -> Result<std::vector<typename std::invoke_result_t<Read, const toml::node&, const std::string&>::value_type>> {
  using Item = typename std::invoke_result_t<Read, const toml::node&, const std::string&>::value_type;
  const auto* array = node.as_array();
  if (!array) return fail(invalid_type(node, path, "a sequence"));
  std::vector<Item> items;
  items.reserve(array->size());
  // The element's index goes into its path, so an error points at the single bad entry, such as
  // "detection.ports[2]".
  for (std::size_t i = 0; i < array->size(); ++i) items.push_back(TRY(read(*array->get(i), element(path, i))));
  return items;
}

Result<std::vector<std::string>> read_strings(const toml::node& node, const std::string& path) {
  return read_list(node, path, read_string);
}

// A command is a plain list of arguments. Empty commands and empty arguments pass at this stage;
// check_native in registry.cpp refuses them when the record is validated.
Result<Command> read_command(const toml::node& node, const std::string& path) { return read_strings(node, path); }

// Accepts exactly the texts that parse_cli knows, with case significant.
Result<CliId> read_cli(const toml::node& node, const std::string& path) {
  if (!node.as_string()) return fail(invalid_type(node, path, "enum CliId"));
  const auto& text = node.as_string()->get();
  if (auto cli = parse_cli(text)) return *cli;
  // The choices come from kCliIds and cli_text rather than a second list, so the message follows
  // those tables when an entry is added.
  std::vector<std::string_view> names;
  for (auto id : kCliIds) names.push_back(cli_text(id));
  return fail("unknown variant `" + text + "` of enum CliId, " + expected_one_of(names) + where(node, path));
}

// Compares byte for byte, so "Memory" is an unknown variant.
Result<ToolKind> read_kind(const toml::node& node, const std::string& path) {
  if (!node.as_string()) return fail(invalid_type(node, path, "enum ToolKind"));
  const auto& text = node.as_string()->get();
  if (text == "memory") return ToolKind::Memory;
  if (text == "rules") return ToolKind::Rules;
  return fail("unknown variant `" + text + "` of enum ToolKind, " + expected_one_of(kToolKinds) + where(node, path));
}

// Reads `key` into `out` when present; `out` keeps its default otherwise.
template <class T, class Read>
Result<void> optional_key(const Fields& fields, std::string_view key, T& out, Read read) {
  // Only absence falls back to the default. A key that is present with a bad value is an error,
  // and `out` is assigned only after the read has succeeded.
  if (const auto* node = fields.find(key)) out = TRY(read(*node, fields.at(key)));
  return {};
}

// Like optional_key, except that an absent key is an error from need(). The path given to `read`
// is the value's own, so nested errors build on it.
template <class T, class Read>
Result<void> required_key(const Fields& fields, std::string_view key, T& out, Read read) {
  const auto* node = TRY(fields.need(key));
  out = TRY(read(*node, fields.at(key)));
  return {};
}

// Both flags have to be written out, even when false. The shape is not positional, so this stays a
// table even inside a native setup written as an array.
Result<Capabilities> read_capabilities(const toml::node& node, const std::string& path) {
  auto fields = TRY(Fields::open(node, path, kCapabilities, kCapabilities.name));
  Capabilities capabilities;
  TRY(required_key(fields, "capture", capabilities.capture, read_bool));
  TRY(required_key(fields, "recall", capabilities.recall, read_bool));
  return capabilities;
}

// Checks types and 16-bit ranges only. A mod_uid of 0 is accepted, and worker_port then returns
// the base port unchanged.
Result<PortFormula> read_port_formula(const toml::node& node, const std::string& path) {
  auto fields = TRY(Fields::open(node, path, kPortFormula, "option of struct PortFormula"));
  PortFormula formula;
  TRY(required_key(fields, "base", formula.base, read_unsigned<std::uint16_t>));
  TRY(required_key(fields, "mod_uid", formula.mod_uid, read_unsigned<std::uint16_t>));
  TRY(optional_key(fields, "settings_file", formula.settings_file, read_string));
  TRY(optional_key(fields, "settings_key", formula.settings_key, read_string));
  return formula;
}

// No key is required within the table, so an empty one is valid, although read_tool insists that
// the table itself is there.
Result<DetectionSignature> read_detection(const toml::node& node, const std::string& path) {
  auto fields = TRY(Fields::open(node, path, kDetection, kDetection.name));
  DetectionSignature detection;
  TRY(optional_key(fields, "mcp_names", detection.mcp_names, read_strings));
  TRY(optional_key(fields, "command_markers", detection.command_markers, read_strings));
  TRY(optional_key(fields, "url_markers", detection.url_markers, read_strings));
  TRY(optional_key(fields, "binaries", detection.binaries, read_strings));
  TRY(optional_key(fields, "state_dirs", detection.state_dirs, read_strings));
  TRY(optional_key(fields, "env_names", detection.env_names, read_strings));
  // Binds the element reader so that the list reader takes just a node and a path, the form in
  // which optional_key calls it.
  auto read_ports = [](const toml::node& ports, const std::string& at) {
    return read_list(ports, at, read_unsigned<std::uint16_t>);
  };
  TRY(optional_key(fields, "ports", detection.ports, read_ports));
  TRY(optional_key(fields, "port_formula", detection.port_formula, read_port_formula));
  TRY(optional_key(fields, "plugin_ids", detection.plugin_ids, read_strings));
  TRY(optional_key(fields, "hook_markers", detection.hook_markers, read_strings));
  TRY(optional_key(fields, "tools_list_markers", detection.tools_list_markers, read_strings));
  TRY(optional_key(fields, "instruction_files", detection.instruction_files, read_strings));
  TRY(optional_key(fields, "user_instruction_files", detection.user_instruction_files, read_strings));
  return detection;
}

// Settles structure and types; role and ships are taken as any string here and narrowed to their
// permitted values by check_native. Keys are read in list order, so with several missing the
// earliest required one is reported.
Result<NativeSetup> read_native(const toml::node& node, const std::string& path) {
  auto fields = TRY(Fields::open(node, path, kNative, kNative.name));
  NativeSetup setup;
  TRY(required_key(fields, "cli", setup.cli, read_cli));
  // Two list levels nest here, so the third argument of the second command of the first setup is
  // reported as "native[0].commands[1][2]".
  auto read_commands = [](const toml::node& commands, const std::string& at) {
    return read_list(commands, at, read_command);
  };
  TRY(optional_key(fields, "commands", setup.commands, read_commands));
  TRY(optional_key(fields, "in_app", setup.in_app, read_strings));
  TRY(required_key(fields, "source_url", setup.source_url, read_string));
  TRY(required_key(fields, "capabilities", setup.capabilities, read_capabilities));
  TRY(optional_key(fields, "inherits", setup.inherits, read_cli));
  TRY(optional_key(fields, "ships", setup.ships, read_string));
  TRY(optional_key(fields, "role", setup.role, read_string));
  TRY(optional_key(fields, "verified", setup.verified, read_bool));
  TRY(optional_key(fields, "placeholders", setup.placeholders, read_strings));
  TRY(optional_key(fields, "notes", setup.notes, read_string));
  return setup;
}

// Transport is read as free text, and check_fallback later limits it to stdio or http. The "option
// of" in the expected text appears only when the node has the wrong type.
Result<McpFallback> read_fallback(const toml::node& node, const std::string& path) {
  auto fields = TRY(Fields::open(node, path, kFallback, "option of struct McpFallback"));
  McpFallback fallback;
  TRY(required_key(fields, "server_name", fallback.server_name, read_string));
  TRY(required_key(fields, "transport", fallback.transport, read_string));
  TRY(optional_key(fields, "command", fallback.command, read_string));
  TRY(optional_key(fields, "args", fallback.args, read_strings));
  TRY(optional_key(fields, "url", fallback.url, read_string));
  TRY(optional_key(fields, "env_names", fallback.env_names, read_strings));
  TRY(optional_key(fields, "always_load", fallback.always_load, read_bool));
  TRY(required_key(fields, "source_url", fallback.source_url, read_string));
  TRY(optional_key(fields, "notes", fallback.notes, read_string));
  return fallback;
}

// The value has to be a TOML string, so a number or a boolean must be quoted in the catalogue.
// Whether it looks like a secret is decided later, by check_setting.
Result<RecommendedSetting> read_setting(const toml::node& node, const std::string& path) {
  auto fields = TRY(Fields::open(node, path, kSetting, kSetting.name));
  RecommendedSetting setting;
  TRY(required_key(fields, "name", setting.name, read_string));
  TRY(required_key(fields, "value", setting.value, read_string));
  TRY(required_key(fields, "source_url", setting.source_url, read_string));
  TRY(optional_key(fields, "notes", setting.notes, read_string));
  return setting;
}

// Starts from an empty path, so the paths in errors begin directly with a top-level key and a
// missing top-level key is reported without a location. The format number is only read here;
// validate compares it with the supported one.
Result<ToolRecord> read_tool(const toml::table& document) {
  auto fields = TRY(Fields::open(document, "", kToolRecord, kToolRecord.name));
  ToolRecord record;
  TRY(required_key(fields, "format", record.format, read_unsigned<std::uint32_t>));
  TRY(required_key(fields, "id", record.id, read_string));
  TRY(required_key(fields, "name", record.name, read_string));
  TRY(required_key(fields, "summary", record.summary, read_string));
  TRY(required_key(fields, "docs_url", record.docs_url, read_string));
  TRY(optional_key(fields, "kind", record.kind, read_kind));
  TRY(required_key(fields, "capabilities", record.capabilities, read_capabilities));
  TRY(required_key(fields, "detection", record.detection, read_detection));
  // Each setup in the list may choose its own form, table or array, because the choice is made per
  // node in Fields::open.
  auto read_natives = [](const toml::node& node, const std::string& at) { return read_list(node, at, read_native); };
  TRY(optional_key(fields, "native", record.native, read_natives));
  TRY(optional_key(fields, "mcp_fallback", record.mcp_fallback, read_fallback));
  auto read_settings = [](const toml::node& node, const std::string& at) { return read_list(node, at, read_setting); };
  TRY(optional_key(fields, "recommended_settings", record.recommended_settings, read_settings));
  return record;
}

}  // namespace

// Separates two kinds of failure: broken TOML syntax, reported with line and column, and a
// well-formed document that does not fit the record, reported by read_tool with a key path.
Result<ToolRecord> read_record(std::string_view toml_text) {
  toml::table document;
  // toml++ reports syntax errors by throwing, while callers expect a Result, so the exception is
  // converted here. The document is declared outside the try block because read_tool still needs
  // it afterwards.
  try {
    document = util::parse_toml(toml_text);
  } catch (const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    return fail(std::string(error.description()) + " (line " + std::to_string(begin.line) + ", column " +
                std::to_string(begin.column) + ")");
  }
  return read_tool(document);
}

}  // namespace corvandel::memory::registry::detail
