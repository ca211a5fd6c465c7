// A skill's front matter read straight from libyaml's events: only the
// top-level keys name, description and compatibility matter, and whether
// each holds a string. A tag of its own on a value is ignored (the value
// reads as if untagged); YAML's standard tags keep their meaning.
#include <yaml.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "core/catalog/catalog/internal.h"

namespace corvandel::catalog::internal {
namespace {

// The prefix libyaml gives to tags written with "!!", so "!!str" arrives as this text followed by
// "str".
constexpr std::string_view kStandardTag = "tag:yaml.org,2002:";

Error invalid_yaml() { return Error::msg("not one YAML document"); }

// Owns the libyaml parser and at most one event. What event() returns, and the pointers inside it,
// hold until the following next() or the destructor.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    // libyaml keeps the pointer and does not copy the text, so the text must outlive this object.
    // The length is passed along, so no closing NUL is needed.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() {
    if (filled_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  // A copy would free the same libyaml buffers a second time.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event, or false on a syntax error.
  bool next() {
    if (filled_) yaml_event_delete(&event_);
    // After a syntax error there is no event to free, and filled_ tells the destructor so.
    filled_ = yaml_parser_parse(&parser_, &event_) != 0;
    return filled_;
  }
  const yaml_event_t& event() const { return event_; }

 private:
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool filled_ = false;
};

// libyaml leaves absent tags and anchors null; they read as empty here.
std::string text_of(const yaml_char_t* text) { return text ? reinterpret_cast<const char*>(text) : std::string(); }

bool digits(std::string_view text, bool (*accept)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), accept);
}
bool decimal(char c) { return c >= '0' && c <= '9'; }
bool octal(char c) { return c >= '0' && c <= '7'; }
// Setting bit 0x20 turns an ASCII capital into its small letter, so 'F' (0x46) is tested as 'f'
// (0x66).
bool hexadecimal(char c) { return decimal(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Accepts "1.5e-3", ".5", "5." and "+.inf", but not ".", which has no digits, nor "1e", whose
// exponent is empty.
bool core_float(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text == ".inf" || text == ".Inf" || text == ".INF") return true;
  std::size_t i = 0;
  auto run = [&] {
    const std::size_t start = i;
    while (i < text.size() && decimal(text[i])) ++i;
    return i > start;
  };
  const bool whole = run();
  bool fraction = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = run();
  }
  if (!whole && !fraction) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!run()) return false;
  }
  // Leftover text means no number: "1.2.3" stops at index 3 of 5 and so stays a string.
  return i == text.size();
}

// Whether a plain scalar reads, by YAML 1.2's core schema, as something
// other than a string: null, a boolean or a number.
bool plain_non_string(std::string_view text) {
  static const std::unordered_set<std::string_view> words = {
      "",     "~",    "null", "Null",  "NULL",  "true", "True",
      "TRUE", "false", "False", "FALSE", ".nan", ".NaN", ".NAN"};
  // This also catches the empty text, so text[0] below is in range.
  if (words.count(text) != 0) return true;
  if (text.size() > 2 && text.substr(0, 2) == "0o" && digits(text.substr(2), octal)) return true;
  if (text.size() > 2 && text.substr(0, 2) == "0x" && digits(text.substr(2), hexadecimal)) return true;
  std::string_view unsigned_text = text;
  // A sign is allowed for decimals but not for the 0o and 0x forms above, so "-0x1F" reads as a
  // string.
  if (text[0] == '-' || text[0] == '+') unsigned_text.remove_prefix(1);
  return digits(unsigned_text, decimal) || core_float(text);
}

bool null_scalar(const yaml_event_t& event) {
  const auto& scalar = event.data.scalar;
  const std::string tag = text_of(scalar.tag);
  if (tag == std::string(kStandardTag) + "null") return true;
  if (scalar.style != YAML_PLAIN_SCALAR_STYLE || (!tag.empty() && tag.substr(0, kStandardTag.size()) == kStandardTag)) {
    return false;
  }
  static const std::unordered_set<std::string_view> words = {"", "~", "null", "Null", "NULL"};
  return words.count(text_of(scalar.value)) != 0;
}

// Decides in order: a standard tag settles the kind, then quotes, a block style or a bare "!" make
// it text, and last a plain scalar is judged by its spelling. So 123 is Other, while "123" in
// quotes and !!str 123 are Text.
FrontMatterValue scalar_value(const yaml_event_t& event) {
  const auto& scalar = event.data.scalar;
  const std::string tag = text_of(scalar.tag);
  // Built with the length, so a NUL inside the value does not cut it short.
  std::string value(reinterpret_cast<const char*>(scalar.value), scalar.length);
  using Kind = FrontMatterValue::Kind;
  if (tag.substr(0, kStandardTag.size()) == kStandardTag) {
    return {tag == std::string(kStandardTag) + "str" ? Kind::Text : Kind::Other, std::move(value)};
  }
  if (tag == "!" || scalar.style != YAML_PLAIN_SCALAR_STYLE) return {Kind::Text, std::move(value)};
  if (plain_non_string(value)) return {null_scalar(event) ? Kind::Missing : Kind::Other, std::move(value)};
  return {Kind::Text, std::move(value)};
}

// Drives the parser through one document without building a tree. The open mappings and sequences
// form a stack, and each node that starts is reported to the frame on top, which knows whether a
// key or a value is due.
class Reader {
 public:
  explicit Reader(std::string_view text) : parser_(text) {}

  Result<FrontMatterFields> run() {
    if (!parser_.next() || parser_.event().type != YAML_STREAM_START_EVENT) return fail(invalid_yaml());
    if (!parser_.next()) return fail(invalid_yaml());
    if (parser_.event().type == YAML_STREAM_END_EVENT) return fields_;  // nothing but comments
    if (parser_.event().type != YAML_DOCUMENT_START_EVENT) return fail(invalid_yaml());
    // A document that is no mapping has none of the keys.
    if (!parser_.next()) return fail(invalid_yaml());
    // A root that is a scalar opens no frame, so the loop below is skipped and the fields stay
    // Missing.
    TRY(node_started());
    while (!frames_.empty()) {
      if (!parser_.next()) return fail(invalid_yaml());
      const yaml_event_type_t type = parser_.event().type;
      if (type == YAML_MAPPING_END_EVENT || type == YAML_SEQUENCE_END_EVENT) {
        // The parent frame was already moved on when this collection started, so closing it takes
        // no more than the pop.
        frames_.pop_back();
      } else {
        TRY(node_started());
      }
    }
    if (!parser_.next() || parser_.event().type != YAML_DOCUMENT_END_EVENT) return fail(invalid_yaml());
    // A second document would show up here as another document start and is refused.
    if (!parser_.next() || parser_.event().type != YAML_STREAM_END_EVENT) return fail(invalid_yaml());
    return fields_;
  }

 private:
  // One open collection. In a mapping, expect_key flips with every node directly inside it; a
  // sequence uses none of the other members.
  struct Frame {
    bool mapping = false;
    bool expect_key = true;
    FrontMatterValue* field = nullptr;  // where the root mapping's next value goes
    std::unordered_set<std::string> keys;
  };

  // Handles the start of any node: works out its value, moves the enclosing mapping on, then opens
  // a frame if the node is a collection.
  Result<void> node_started() {
    const yaml_event_t& event = parser_.event();
    FrontMatterValue value = TRY(value_of(event));
    if (!frames_.empty() && frames_.back().mapping) {
      Frame& parent = frames_.back();
      if (parent.expect_key) {
        TRY(key(parent, event, value));
      } else {
        if (parent.field != nullptr) *parent.field = std::move(value);
        parent.field = nullptr;
        parent.expect_key = true;
      }
    }
    // The push comes last because it may move the vector's storage and leave the parent reference
    // above dangling.
    if (event.type == YAML_MAPPING_START_EVENT) frames_.push_back(Frame{true});
    if (event.type == YAML_SEQUENCE_START_EVENT) frames_.push_back(Frame{false});
    return {};
  }

  Result<void> key(Frame& parent, const yaml_event_t& event, const FrontMatterValue& value) {
    // Set before the early returns, so that a key which is itself a collection is still followed
    // by a value.
    parent.expect_key = false;
    if (event.type != YAML_SCALAR_EVENT && event.type != YAML_ALIAS_EVENT) return {};
    // Keys are compared by text alone and at every level, so 1 and "1" in the same mapping clash.
    if (!parent.keys.insert(value.text).second) return fail(invalid_yaml());  // a duplicate key
    // One open frame means the parent is the root mapping. A "name" nested under another key is
    // checked for duplicates but fills no field.
    if (frames_.size() != 1) return {};
    if (value.text == "name") parent.field = &fields_.name;
    if (value.text == "description") parent.field = &fields_.description;
    if (value.text == "compatibility") parent.field = &fields_.compatibility;
    return {};
  }

  // The node's value as the three keys need it; anchors remembered.
  Result<FrontMatterValue> value_of(const yaml_event_t& event) {
    // Mappings and sequences keep this value, so a list given as the description is reported as
    // not being text.
    FrontMatterValue value{FrontMatterValue::Kind::Other, {}};
    const yaml_char_t* anchor = nullptr;
    switch (event.type) {
      case YAML_SCALAR_EVENT:
        value = scalar_value(event);
        anchor = event.data.scalar.anchor;
        break;
      case YAML_ALIAS_EVENT: {
        auto found = anchors_.find(text_of(event.data.alias.anchor));
        if (found == anchors_.end()) return fail(invalid_yaml());
        // An alias stands for a copy of the anchored value, so "name: *n" reads as whatever &n
        // marked.
        return found->second;
      }
      case YAML_MAPPING_START_EVENT:
        anchor = event.data.mapping_start.anchor;
        break;
      case YAML_SEQUENCE_START_EVENT:
        anchor = event.data.sequence_start.anchor;
        break;
      default:
        return fail(invalid_yaml());
    }
    // Collections are recorded when they start, so an alias to a collection from inside it is
    // found and reads as Other. Reusing an anchor name replaces the earlier value.
    if (anchor != nullptr) anchors_[text_of(anchor)] = value;
    return value;
  }

  Parser parser_;
  std::vector<Frame> frames_;
  std::unordered_map<std::string, FrontMatterValue> anchors_;
  FrontMatterFields fields_;
};

}  // namespace

// The fields own their strings, so the result does not depend on the yaml text or on the temporary
// Reader.
Result<FrontMatterFields> read_front_matter(std::string_view yaml) { return Reader(yaml).run(); }

}  // namespace corvandel::catalog::internal
