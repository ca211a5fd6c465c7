// YAML files: read by the 1.2 core schema into JSON, and edited by
// splicing the spans libyaml's events mark. New values are written in
// block style under block mappings and in flow style inside flow ones;
// strings that a YAML 1.1 or 1.2 reader would take for anything else are
// quoted.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "core/connections/codec/codec.h"
#include "core/connections/codec/codec_internal.h"
#include "core/connections/codec/splice.h"
#include "core/connections/codec/yaml_tree.h"

namespace corvandel::connections::codec::detail {
namespace {

using nlohmann::json;

// Covers syntax errors, repeated keys and aliases to an anchor not known at that point, which the
// caller cannot tell apart.
constexpr std::string_view kInvalidYaml = "Invalid or duplicate YAML configuration; repair it in the provider";
constexpr std::string_view kUnsupported = "Unsupported YAML configuration shape";
constexpr std::string_view kYamlCannotEdit = "Could not edit YAML configuration";

// libyaml expands the `!!` shorthand to this, so `!!int` arrives as the prefix followed by `int`.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Aliases may repeat a node many times over; past this many values the
// document is refused rather than expanded without end.
constexpr size_t kMaxValues = 1'000'000;

// False for empty text, so a lone sign or a bare prefix does not count as a run of digits.
bool all_of(std::string_view text, bool (*accept)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), accept);
}
bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Drops one sign at most: `--5` leaves `-5`, which the digit checks then refuse.
std::string_view unsigned_part(std::string_view text) {
  return !text.empty() && (text[0] == '-' || text[0] == '+') ? text.substr(1) : text;
}

// Checks the form only, since from_chars by itself would also take words such as `inf`. `.5`, `5.`
// and `+1e3` pass; `.`, `1e` and `e5` do not. A bare integer passes too, which is how `!!float 5`
// gets through.
bool is_core_float(std::string_view text) {
  std::string_view body = unsigned_part(text);
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    return i > start;
  };
  if (i < body.size() && body[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < body.size() && body[i] == '.') {
      ++i;
      // The result is dropped because digits after the point are optional once some stand before
      // it.
      digits();
    }
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == body.size();
}

// from_chars takes a minus but not a plus, so a plus is dropped first. None when some text is left
// over or the number does not fit a finite double, as with `1e400`.
std::optional<double> float_of(std::string_view text) {
  std::string_view body = text.substr(0, 1) == "+" ? text.substr(1) : text;
  double value = 0;
  auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (error != std::errc() || end != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// NotThisType lets scalar_value go on to the next type. Unsupported ends the attempt: the text was
// recognised but has no JSON value here, or its tag is not one handled.
enum class Resolved { Value, NotThisType, Unsupported };

// The 1.2 core schema's reading of a plain scalar as an integer.
Resolved integer_of(std::string_view text, json& out) {
  auto parse_unsigned = [&](std::string_view digits, int base) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (error != std::errc() || end != digits.data() + digits.size()) return Resolved::Unsupported;
    out = value;
    return Resolved::Value;
  };
  // These two forms take no sign and never fall back to a float: `0x1F` is 31, while seventeen hex
  // digits `F` give Unsupported. `0o9` fits neither form nor the decimal one, so untagged it ends
  // up a string.
  if (text.size() > 2 && text.substr(0, 2) == "0o" && all_of(text.substr(2), is_octal)) return parse_unsigned(text.substr(2), 8);
  if (text.size() > 2 && text.substr(0, 2) == "0x" && all_of(text.substr(2), is_hex)) return parse_unsigned(text.substr(2), 16);
  std::string_view digits = unsigned_part(text);
  // Past this check `text` holds at least one digit, so text[0] can be read. Leading zeros stay
  // decimal: `010` is 10, not 8 as in YAML 1.1.
  if (!all_of(digits, is_digit)) return Resolved::NotThisType;
  if (text[0] == '-') {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size()) {
      out = value;
      return Resolved::Value;
    }
  } else if (parse_unsigned(digits, 10) == Resolved::Value) {
    return Resolved::Value;
  }
  // Only integers too wide for 64 bits get here, and they are kept as the nearest double:
  // 18446744073709551616 becomes about 1.8e19 instead of an error.
  auto value = float_of(text);
  if (!value) return Resolved::Unsupported;
  out = *value;
  return Resolved::Value;
}

bool is_null_word(std::string_view text) { return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL"; }
bool is_true_word(std::string_view text) { return text == "true" || text == "True" || text == "TRUE"; }
bool is_false_word(std::string_view text) { return text == "false" || text == "False" || text == "FALSE"; }
bool is_special_float(std::string_view text) {
  std::string_view body = unsigned_part(text);
  return body == ".inf" || body == ".Inf" || body == ".INF" || text == ".nan" || text == ".NaN" || text == ".NAN";
}

// A scalar's JSON value: plain scalars by the core schema, quoted and block
// scalars as strings, explicit standard tags as they say.
Resolved scalar_value(const YamlNode& node, json& out) {
  std::string_view text = node.value;
  std::string_view tag = node.tag;
  // Means that no tag narrows the type, so each one is tried in turn. An unquoted scalar with an
  // explicit tag is not plain in this sense.
  bool plain = node.style == ScalarStyle::Plain && (tag.empty() || tag == "?");
  // The tag `!` forces a string even on unquoted text: `! 12` is "12".
  if (tag == "!" || (!plain && tag.empty())) {
    out = node.value;
    return Resolved::Value;
  }
  if (!tag.empty() && !plain) {
    if (tag.substr(0, kTagPrefix.size()) != kTagPrefix) return Resolved::Unsupported;
    tag.remove_prefix(kTagPrefix.size());
  }
  // The order of the checks below matters: int comes before float because is_core_float accepts
  // `5` as well. Untagged `5` therefore stays an integer, while `!!float 5` becomes 5.0.
  auto wants = [&](std::string_view kind) { return plain || tag == kind; };
  if (!plain && tag == "str") {
    out = node.value;
    return Resolved::Value;
  }
  if (wants("null") && is_null_word(text)) {
    out = nullptr;
    return Resolved::Value;
  }
  if (wants("bool") && (is_true_word(text) || is_false_word(text))) {
    out = is_true_word(text);
    return Resolved::Value;
  }
  if (wants("int")) {
    Resolved integer = integer_of(text, out);
    if (integer != Resolved::NotThisType) return integer;
  }
  if (wants("float")) {
    // JSON has no infinity or NaN, so these are refused rather than passed on as a string or null.
    if (is_special_float(text)) return Resolved::Unsupported;
    if (is_core_float(text)) {
      auto value = float_of(text);
      if (!value) return Resolved::Unsupported;
      out = *value;
      return Resolved::Value;
    }
  }
  // A tag that its text does not fit, such as `!!int abc`, is refused here. Untagged text that
  // matched nothing above is a string.
  if (!plain) return Resolved::Unsupported;
  out = node.value;
  return Resolved::Value;
}

// Turns nodes into JSON depth first and in document order, which alias lookup relies on, as
// anchors_ holds just the anchors met so far. Anchors and the value count carry over between
// calls, so one converter serves one document.
class Converter {
 public:
  // `seen`: the limits watched as values are built.
  explicit Converter(const YamlTree& tree, LimitsSeen* seen = nullptr) : tree_(tree), seen_(seen) {}

  // An anchor names its node once the node is complete, so an alias
  // inside the node it names (a cycle) is unknown; chains of aliases stop
  // at the nesting limit.
  Result<json> value(size_t index, int depth) {
    if (depth > kMaxDepth) return fail(std::string(kTooDeep));
    // An alias counts once for itself and again for each node under its target, so the limit
    // follows the expanded size and not the file's.
    if (++values_ > kMaxValues) return fail(std::string(kUnsupported));
    if (seen_) seen_->value_at(depth);
    const YamlNode& node = tree_.nodes[index];
    json converted = TRY(convert(node, depth));
    if (!node.anchor.empty()) anchors_[node.anchor] = index;
    return converted;
  }

 private:
  Result<json> convert(const YamlNode& node, int depth) {
    switch (node.kind) {
      case YamlKind::Alias: {
        auto target = anchors_.find(node.value);
        if (target == anchors_.end()) return fail(std::string(kInvalidYaml));
        // The target is converted again at the alias's own depth, so the nesting limit applies to
        // where the value is used.
        return value(target->second, depth);
      }
      case YamlKind::Scalar: {
        json out;
        if (scalar_value(node, out) != Resolved::Value) return fail(std::string(kUnsupported));
        return out;
      }
      case YamlKind::Sequence: {
        if (!node.tag.empty() && node.tag != "!" && node.tag != std::string(kTagPrefix) + "seq") {
          return fail(std::string(kUnsupported));
        }
        json list = json::array();
        auto& elements = list.get_ref<json::array_t&>();
        elements.reserve(node.children.size());
        for (size_t child : node.children) elements.push_back(TRY(value(child, depth + 1)));
        if (seen_) seen_->list_of(list.size());
        return list;
      }
      case YamlKind::Mapping: {
        if (!node.tag.empty() && node.tag != "!" && node.tag != std::string(kTagPrefix) + "map") {
          return fail(std::string(kUnsupported));
        }
        json object = json::object();
        auto& members = object.get_ref<json::object_t&>();
        for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
          const YamlNode& key = tree_.nodes[node.children[i]];
          // An alias or a collection as a key is refused. A key's text is taken without resolving
          // its type, so `1: a` and `true: b` give the members "1" and "true".
          if (key.kind != YamlKind::Scalar) return fail(std::string(kUnsupported));
          // Keys do not pass through value(), so their anchors are recorded here, before the
          // member's value, which may refer to them.
          if (!key.anchor.empty()) anchors_[key.anchor] = node.children[i];
          members.insert_or_assign(key.value, TRY(value(node.children[i + 1], depth + 1)));
        }
        if (seen_) seen_->object_of(object.size());
        return object;
      }
    }
    return fail(std::string(kUnsupported));
  }

  const YamlTree& tree_;
  LimitsSeen* seen_;
  std::map<std::string, size_t> anchors_;
  size_t values_ = 0;
};

// Plain only when no YAML 1.1 or 1.2 reader can take it for anything but
// this string and no flow or block indicator can be misread.
bool plain_safe(std::string_view text) {
  if (text.empty()) return false;
  char first = text.front();
  bool starts_well = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_' || first == '/';
  if (!starts_well || text.back() == ' ') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) ||
                std::string_view("_./@+-=").find(c) != std::string_view::npos;
    // Reading text[i + 1] stays in range because the check above has ruled out a space as the last
    // character.
    bool inner_space = c == ' ' && text[i + 1] != ' ';
    if (!word && !inner_space) return false;
  }
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  // Compared in lower case, so that `No` and `YES`, booleans to a YAML 1.1 reader, are quoted too.
  for (std::string_view reserved : {"null", "true", "false", "yes", "no", "on", "off", "y", "n"}) {
    if (lower == reserved) return false;
  }
  return true;
}

// A JSON string literal also reads as a double-quoted YAML scalar, so dump does the quoting and
// escaping. Invalid UTF-8 turns into the replacement character instead of throwing.
std::string yaml_scalar_text(const json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return plain_safe(text) ? text : value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Writes a value on one line: {"a": [1, "8080"]} becomes `{a: [1, "8080"]}`. Block style uses it
// as well, for scalars and for empty collections, which have no block form.
std::string flow_text(const json& value) {
  if (!value.is_structured()) return yaml_scalar_text(value);
  bool object = value.is_object();
  std::string out(1, object ? '{' : '[');
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    out += first ? "" : ", ";
    first = false;
    if (object) out += yaml_scalar_text(json(it.key())) + ": ";
    out += flow_text(*it);
  }
  return out + (object ? '}' : ']');
}

bool is_block(const json& value) { return value.is_structured() && !value.empty(); }

// Block lines for a non-empty mapping or list, each starting with `indent`
// and ending with `newline`.
void block_text(const json& value, const std::string& indent, const std::string& newline, std::string& out) {
  std::string inner = indent + "  ";
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (value.is_object()) {
      out += indent + yaml_scalar_text(json(it.key())) + ":";
      if (is_block(*it)) {
        out += newline;
        block_text(*it, inner, newline, out);
      } else {
        out += ' ';
        out += flow_text(*it);
        out += newline;
      }
      continue;
    }
    if (!is_block(*it)) {
      out += indent + "- " + flow_text(*it) + newline;
      continue;
    }
    // The element is built two columns deeper, then its first indent gives way to this level's
    // indent and a dash, which are just as wide. With an empty indent, {"a": 1, "b": 2} is built
    // as `  a: 1` and `  b: 2`; the first line becomes `- a: 1` and `b` stays aligned under `a`.
    std::string element;
    block_text(*it, inner, newline, element);
    out += indent + "- " + element.substr(inner.size());
  }
}

bool uses_anchors(const YamlTree& tree) {
  return std::any_of(tree.nodes.begin(), tree.nodes.end(),
                     [](const YamlNode& node) { return node.kind == YamlKind::Alias || !node.anchor.empty(); });
}

// Whether `edited`, `text` with `splices` applied, reads back as `after`
// (`before` being what `text` reads as). When every splice lies inside one
// block mapping or sequence below the root, whose line holds nothing
// before it, the text around it is as it was: only that node is read again
// (from its line's start, at its own indentation), and the document is
// `before` with it replaced. Anchors and directives reach across nodes, so
// a text with any is read whole.
// A mapping's pair of documents (`before`, `after`) that hold the same
// members but `key`, as the editor found while it compared them.
struct YamlSameBut {
  // Matched by address and not by content, so both documents must stay where they are from
  // edit_map until the check.
  const json* before;
  const json* after;
  std::string key;
};

// Walks down from the root for as long as one block child holds all the splices, moving `was` and
// `wanted` along with it, then parses that child's edited text alone. False means only that this
// short check proved nothing: a text with an anchor gets it however right the edit is.
bool yaml_splices_read_back(const YamlTree& tree, std::string_view text, const std::vector<Splice>& splices,
                            std::string_view edited, const json& before, const json& after,
                            const std::vector<YamlSameBut>& known = {}) {
  if (splices.empty() || !tree.root || text.starts_with('%') || text.starts_with("\xEF\xBB\xBF%") ||
      text.find("\n%") != std::string_view::npos ||
      uses_anchors(tree)) {
    return false;
  }
  const SpliceSpan span = span_of(text, splices);
  const size_t low = span.low;
  const size_t high = span.high;
  const std::ptrdiff_t growth = span.growth;
  // Strict at both ends: a splice that touches a node's edge could move where the node begins or
  // ends, so the walk stops at the parent. It stops above a flow node too.
  auto encloses = [&](size_t index) {
    const YamlNode& candidate = tree.nodes.at(index);
    return (candidate.kind == YamlKind::Mapping || candidate.kind == YamlKind::Sequence) && !candidate.flow &&
           candidate.begin < low && high < candidate.end;
  };
  const json* was = &before;
  const json* wanted = &after;
  size_t at = *tree.root;
  for (bool deeper = true; deeper;) {
    deeper = false;
    const YamlNode& parent = tree.nodes.at(at);
    const bool mapping = parent.kind == YamlKind::Mapping;
    for (size_t i = mapping ? 1 : 0; i < parent.children.size(); i += mapping ? 2 : 1) {
      if (!encloses(parent.children[i])) continue;
      if (mapping) {
        const YamlNode& key = tree.nodes.at(parent.children[i - 1]);
        // At each level the siblings must be equal before and after, or reading one child again
        // would say nothing about them. The editor's record spares comparing them a second time.
        const bool known_same = std::any_of(known.begin(), known.end(), [&](const YamlSameBut& pair) {
          return pair.before == was && pair.after == wanted && pair.key == key.value;
        });
        if (key.kind != YamlKind::Scalar || (!known_same && !same_but(*was, *wanted, key.value))) return false;
        was = &(*was)[key.value];
        wanted = &(*wanted)[key.value];
      } else {
        if (!same_but(*was, *wanted, i)) return false;
        was = &(*was)[i];
        wanted = &(*wanted)[i];
      }
      at = parent.children[i];
      deeper = true;
      break;
    }
  }
  // No child of the root held all the splices, as when a root member is added or two of them are
  // edited.
  if (at == *tree.root) return false;
  const YamlNode& changed = tree.nodes.at(at);
  const size_t from = line_start(text, changed.begin);
  // The cut starts at the beginning of the line, so a mapping that follows `- ` would bring the
  // dash along and read as a list.
  if (text.substr(from, changed.begin - from).find_first_not_of(' ') != std::string_view::npos) return false;
  // With all splices inside the node, it starts at the same byte in both texts and only its length
  // changes. A node cut from 10 to 40 with a growth of 5 is 35 bytes of `edited`.
  const std::string_view node_text =
      edited.substr(from, static_cast<size_t>(static_cast<std::ptrdiff_t>(changed.end - from) + growth));
  auto read = build_yaml_tree(node_text);
  if (!read || !read->root || uses_anchors(*read) || read->nodes[*read->root].kind != changed.kind) return false;
  auto value = Converter(*read).value(*read->root, 0);
  return value && same_value(*value, *wanted);
}

// Queues splices at byte offsets into the untouched text, so `tree` must come from this same
// `text`. Nothing is applied before print(), and edit_root has to run before print() and
// reads_back_as().
class YamlEditor {
 public:
  YamlEditor(std::string_view text, const YamlTree& tree) : text_(text), tree_(tree), newline_(newline_of(text)) {}

  // Removing each line of a block root would leave no node at all, hence the separate case for an
  // emptied document. The replacement stops at the end of the last value, so a comment after it
  // stays.
  void edit_root(const json& before, const json& after) {
    const YamlNode& root = tree_.nodes[*tree_.root];
    if (after.empty() && !root.children.empty()) {
      // A block mapping cannot be empty: the emptied root is written `{}`.
      splices_.push_back({root.begin, root.flow ? root.end : content_end(root), "{}"});
      return;
    }
    edit_map(*tree_.root, before, after);
  }

  Result<std::string> print() const { return apply_splices(text_, splices_, kYamlCannotEdit); }

  bool reads_back_as(std::string_view edited, const json& before, const json& after) const {
    return yaml_splices_read_back(tree_, text_, splices_, edited, before, after, same_but_);
  }

 private:
  const YamlNode& node(size_t index) const { return tree_.nodes[index]; }

  static bool is_block_scalar(const YamlNode& node) {
    return node.kind == YamlKind::Scalar && (node.style == ScalarStyle::Literal || node.style == ScalarStyle::Folded);
  }
  static bool is_block_collection(const YamlNode& node) {
    return (node.kind == YamlKind::Mapping || node.kind == YamlKind::Sequence) && !node.flow;
  }

  // Where a value's own text ends: for a block collection, its last
  // descendant's end, not the start of the next token.
  size_t content_end(const YamlNode& value) const {
    // libyaml ends a block collection where the next token starts, past the blank lines and
    // comments between. Following last children down reaches a node whose own end is exact.
    if (!is_block_collection(value) || value.children.empty()) return value.end;
    return content_end(node(value.children.back()));
  }

  // Past the line that ends the value (a block scalar already ends at a
  // line start).
  size_t lines_end(const YamlNode& value) const {
    if (is_block_scalar(value)) return value.end;
    return line_end(text_, content_end(value));
  }

  // Turns the bytes before `pos` on its line into spaces: a key at column 4 gives four, and set()
  // indents the lines below it by six.
  std::string column_of(size_t pos) const { return std::string(pos - line_start(text_, pos), ' '); }

  // Starting at the key's end keeps a colon within a quoted key, as in `"a:b": 1`, from matching.
  size_t after_colon(const YamlNode& key) const {
    size_t colon = text_.find(':', key.end);
    return colon == std::string_view::npos ? key.end : colon + 1;
  }

  // Where a key stands among a mapping's children (the first scalar key of
  // that content). An edit looks up only the keys it changes: a few are
  // found in turn, and past that through a map of every key.
  class MappingKeys {
   public:
    MappingKeys(const YamlTree& tree, const YamlNode& mapping) : tree_(tree), mapping_(mapping) {}

    // The index returned is the key's own; its value stands right after it. Eight lookups scan the
    // children, the ninth builds the map, and later ones reuse it.
    std::optional<size_t> find(const std::string& name) {
      constexpr size_t kInTurn = 8;
      if (++lookups_ > kInTurn && !mapped_) fill();
      if (mapped_) {
        auto found = map_.find(name);
        return found == map_.end() ? std::nullopt : std::optional<size_t>(found->second);
      }
      for (size_t i = 0; i + 1 < mapping_.children.size(); i += 2) {
        const YamlNode& key = tree_.nodes[mapping_.children[i]];
        if (key.kind == YamlKind::Scalar && key.value == name) return i;
      }
      return std::nullopt;
    }

   private:
    void fill() {
      for (size_t i = 0; i + 1 < mapping_.children.size(); i += 2) {
        const YamlNode& key = tree_.nodes[mapping_.children[i]];
        if (key.kind == YamlKind::Scalar) map_.emplace(key.value, i);
      }
      mapped_ = true;
    }

    const YamlTree& tree_;
    const YamlNode& mapping_;
    std::map<std::string, size_t> map_;
    size_t lookups_ = 0;
    bool mapped_ = false;
  };

  // Queues what differs between the two objects. Changed objects recurse where the node is a
  // mapping, other changes go to set(), and new and dropped keys are gathered for one rearranging
  // call at the end. A changed list is rewritten whole.
  void edit_map(size_t index, const json& before, const json& after) {
    const YamlNode& mapping = node(index);
    MappingKeys entries(tree_, mapping);
    std::vector<std::pair<std::string, const json*>> added;
    size_t held = 0;  // members of `after` that `before` holds too
    size_t same = 0;  // of those, the ones that did not change
    std::optional<std::string> edited_below;
    for (const auto& [key, value] : after.items()) {
      auto old = before.find(key);
      if (old != before.end()) ++held;
      if (old != before.end() && same_value(*old, value)) {
        ++same;
        continue;
      }
      auto found = entries.find(key);
      if (!found) {
        added.emplace_back(key, &value);
        continue;
      }
      size_t value_index = mapping.children[*found + 1];
      const YamlNode& current = node(value_index);
      // Recursion would only drop the members' lines and leave the key without a value; set()
      // writes the empty collection out instead.
      bool stays_block = !(is_block_collection(current) && value.empty());
      // An alias is not a Mapping node, so a changed member written as `*x` goes to set() and gets
      // a value of its own, leaving the anchored node alone.
      if (old != before.end() && old->is_object() && value.is_object() && current.kind == YamlKind::Mapping &&
          stays_block) {
        edit_map(value_index, *old, value);
        edited_below = key;
      } else {
        set(mapping, *found, value);
      }
    }
    // Equal sizes, with each member of `after` held by `before`, mean that both have the same
    // keys.
    const bool none_removed = held == after.size() && before.size() == after.size();
    // One member edited in place and every other one as it was: the check
    // of the edited text need not compare the others again.
    if (none_removed && edited_below && same + 1 == after.size()) {
      // With five members `same` is 4 here, so the one that changed must be the one edited below.
      same_but_.push_back({&before, &after, std::move(*edited_below)});
    }
    // One flag for each key and value pair: a key at child index 6 sets flag 3.
    std::vector<bool> removed(mapping.children.size() / 2, false);
    for (const auto& [key, value] : before.items()) {
      if (none_removed) break;
      if (after.contains(key)) continue;
      if (auto found = entries.find(key)) removed[*found / 2] = true;
    }
    if (mapping.flow) {
      flow_rearrange(mapping, removed, added);
    } else {
      block_rearrange(mapping, removed, added);
    }
  }

  void set(const YamlNode& mapping, size_t key_at, const json& value) {
    const YamlNode& key = node(mapping.children[key_at]);
    const YamlNode& current = node(mapping.children[key_at + 1]);
    if (mapping.flow) {
      splices_.push_back({current.begin, current.end, flow_text(value)});
      return;
    }
    std::string indent = column_of(key.begin) + "  ";
    if (is_block(value)) {
      std::string lines;
      block_text(value, indent, newline_, lines);
      if (is_block_collection(current)) {
        // Where the collection starts on a line below its key, whole lines are swapped and the
        // key's line keeps its comment.
        splices_.push_back({line_start(text_, current.begin), lines_end(current), lines});
      } else if (is_block_scalar(current)) {
        // Starting after the colon drops the `|` or `>` as well. The old scalar ended at a line
        // start and `lines` ends with a newline, so the next key keeps its own line.
        splices_.push_back({after_colon(key), current.end, newline_ + lines});
      } else {
        // Only the value goes, not what follows it on the line: `a: 1 # note` becomes `a: # note`
        // with the new lines below. Without a newline at the end of the file, one is added first,
        // or the key's line and the first new one would join.
        splices_.push_back({after_colon(key), current.end, ""});
        size_t at = line_end(text_, current.end);
        splices_.push_back({at, at, (at == text_.size() && text_.back() != '\n' ? newline_ : "") + lines});
      }
      return;
    }
    std::string text = flow_text(value);
    if (is_block_collection(current)) {
      splices_.push_back({line_start(text_, current.begin), lines_end(current), ""});
      size_t at = after_colon(key);
      // Queued after the removal although it lies earlier in the text: splices_ is not in document
      // order.
      splices_.push_back({at, at, " " + text});
    } else if (is_block_scalar(current)) {
      // The old scalar's span took in its last newline, so the new text has to bring one back.
      splices_.push_back({current.begin, current.end, text + newline_});
    } else if (current.begin == current.end) {
      // An empty value has no space before it, and `k:5` would read as one plain scalar, so `k:`
      // becomes `k: 5`.
      splices_.push_back({current.begin, current.end, " " + text});
    } else {
      splices_.push_back({current.begin, current.end, text});
    }
  }

  void block_rearrange(const YamlNode& mapping, const std::vector<bool>& removed,
                       const std::vector<std::pair<std::string, const json*>>& added) {
    for (size_t i = 0; i < removed.size(); ++i) {
      if (!removed[i]) continue;
      const YamlNode& key = node(mapping.children[2 * i]);
      splices_.push_back({line_start(text_, key.begin), lines_end(node(mapping.children[2 * i + 1])), ""});
    }
    if (added.empty() || mapping.children.empty()) return;
    // Keys of one block mapping must share a column, so the first key sets it for the new ones.
    std::string indent = column_of(node(mapping.children.front()).begin);
    json fields = json::object();
    // nlohmann's json keeps members sorted, so added ones are written in key order.
    for (const auto& [key, value] : added) fields[key] = *value;
    std::string lines;
    block_text(fields, indent, newline_, lines);
    // Taken from the untouched text, even when the last member is being removed: its removal then
    // ends right where the new lines go in.
    size_t at = 0;
    for (size_t i = 1; i < mapping.children.size(); i += 2) at = std::max(at, lines_end(node(mapping.children[i])));
    if (at == text_.size() && !text_.empty() && text_.back() != '\n') lines = newline_ + lines;
    splices_.push_back({at, at, lines});
  }

  // Like an inline list of members: a removed member takes the text up to
  // the next key, the last one the comma before it.
  void flow_rearrange(const YamlNode& mapping, const std::vector<bool>& removed,
                      const std::vector<std::pair<std::string, const json*>>& added) {
    size_t count = removed.size();
    std::optional<size_t> last_kept;
    for (size_t i = 0; i < count; ++i) {
      if (!removed[i]) last_kept = i;
    }
    std::string items;
    for (const auto& [key, value] : added) items += (items.empty() ? "" : ", ") + yaml_scalar_text(json(key)) + ": " + flow_text(*value);
    bool any_removed = std::find(removed.begin(), removed.end(), true) != removed.end();
    // Nothing is kept, or the mapping was empty, so the braces are rewritten whole with no commas
    // to mend. A member changed by set() counts as kept, so no such splice can lie inside this
    // one.
    if (!last_kept) {
      if (any_removed || !items.empty()) splices_.push_back({mapping.begin, mapping.end, "{" + items + "}"});
      return;
    }
    size_t kept_end = node(mapping.children[2 * *last_kept + 1]).end;
    for (size_t i = 0; i < count; ++i) {
      if (!removed[i]) continue;
      size_t value_end = node(mapping.children[2 * i + 1]).end;
      if (i + 1 < count) {
        splices_.push_back({node(mapping.children[2 * i]).begin, node(mapping.children[2 * i + 2]).begin, ""});
      } else {
        splices_.push_back({kept_end, value_end, ""});
      }
    }
    if (!items.empty()) splices_.push_back({kept_end, kept_end, ", " + items});
  }

  std::string_view text_;
  const YamlTree& tree_;
  std::string newline_;
  std::vector<Splice> splices_;
  std::vector<YamlSameBut> same_but_;
};

}  // namespace

namespace {

// Carries the tree from parse_yaml to edit_yaml to spare a second parse. Its offsets fit only the
// text it was read from.
struct YamlSyntax final : Syntax {
  explicit YamlSyntax(YamlTree read) : tree(std::move(read)) {}
  YamlTree tree;
};

}  // namespace

// A list or scalar root is returned like a mapping; kNotObject is for a text with no document in
// it. `kept` is filled last, so a failed read leaves it as it was.
Result<json> parse_yaml(std::string_view text, std::shared_ptr<const Syntax>* kept, LimitsSeen* seen) {
  auto tree = build_yaml_tree(text);
  if (!tree) {
    if (tree.error().failure == YamlFailure::TooDeep) return fail(std::string(kTooDeep));
    return fail(std::string(kInvalidYaml));
  }
  if (!tree->root) return fail(std::string(kNotObject));
  json document = TRY(Converter(*tree, seen).value(*tree->root, 0));
  if (kept) *kept = std::make_shared<const YamlSyntax>(std::move(*tree));
  return document;
}

// Has no editor's record to go by, so siblings are compared in full at each level. A text that
// does not parse or splices that do not apply also give false.
bool yaml_reads_back(std::string_view text, const std::vector<Splice>& splices, const json& after) {
  auto tree = build_yaml_tree(text);
  auto before = parse_yaml(text);
  auto edited = apply_splices(text, splices, kYamlCannotEdit);
  if (!tree || !before || !edited) return false;
  return yaml_splices_read_back(*tree, text, splices, *edited, *before, after);
}

Result<Edited> edit_yaml(std::string_view text, const json& before, const json& after, const Syntax* syntax) {
  // Blank text has no root to splice into, so the document is written from scratch and `verified`
  // keeps its initial value.
  if (is_blank(text)) {
    if (after.empty()) return Edited{"{}\n"};
    Edited edited;
    block_text(after, "", "\n", edited.text);
    return edited;
  }
  // No syntax, or one from another format, gives null here, and the text is parsed again.
  const auto* kept = dynamic_cast<const YamlSyntax*>(syntax);
  // With a kept tree `built` just holds an empty one, so that the check below passes.
  auto built = kept ? tl::expected<YamlTree, YamlError>() : build_yaml_tree(text);
  if (!built) return fail(std::string(kYamlCannotEdit));
  const YamlTree& tree = kept ? kept->tree : *built;
  if (!tree.root) return fail("YAML document is unavailable");
  const YamlNode& root = tree.nodes[*tree.root];
  if (root.kind != YamlKind::Mapping) return fail("YAML configuration must be a mapping");
  YamlEditor editor(text, tree);
  editor.edit_root(before, after);
  Edited edited{TRY(editor.print())};
  // Needs the very objects that edit_root was given, as the record goes by address. The text is
  // returned whether or not it was verified.
  edited.verified = editor.reads_back_as(edited.text, before, after);
  return edited;
}

}  // namespace corvandel::connections::codec::detail
