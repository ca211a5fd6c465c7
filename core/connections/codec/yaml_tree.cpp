/*
 * Turns YAML text into a flat list of nodes that refer to their children by index, each with the
 * byte span it takes up in the text. Builder pulls libyaml's events one at a time: run() checks
 * the order of stream and document events, and node() and collection() call each other to build
 * what lies between. All of them share one Event, which the next read overwrites, so whatever is
 * needed from it must be copied first. Positions turns libyaml's character marks into bytes.
 * Repeated scalar keys, excess nesting and a second document fail the whole read.
 */
#include "core/connections/codec/yaml_tree.h"

#include <algorithm>
#include <span>
#include <unordered_set>

#include <yaml.h>

#include "core/base/util/text.h"
#include "core/connections/codec/codec_internal.h"

namespace corvandel::connections::codec::detail {
namespace {

// libyaml's marks count characters; the editor needs bytes.
class Positions {
 public:
  // ASCII text leaves the table empty, as characters and bytes then agree. Otherwise it holds the
  // byte where each character starts, and the text's size last: `é: 1` gives 0, 2, 3, 4, 5, so the
  // colon, character 1, is at byte 2.
  explicit Positions(std::string_view text) {
    if (is_ascii(text)) return;
    for (size_t i = 0; i < text.size();) {
      bytes_.push_back(i);
      (void)util::next_code_point(text, i);
    }
    bytes_.push_back(text.size());
  }
  size_t byte(size_t character) const {
    if (bytes_.empty()) return character;
    return character < bytes_.size() ? bytes_[character] : bytes_.back();
  }

 private:
  std::vector<size_t> bytes_;
};

// Owns one libyaml event and frees it before the slot is used again. filled() is called only after
// a successful parse, so an event that was never produced is not freed.
class Event {
 public:
  Event() = default;
  ~Event() {
    if (filled_) yaml_event_delete(&event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t* slot() {
    if (filled_) yaml_event_delete(&event_);
    filled_ = false;
    return &event_;
  }
  void filled() { filled_ = true; }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

// libyaml leaves the pointer null where a node has no tag or anchor.
std::string text_of(const yaml_char_t* text) { return text ? reinterpret_cast<const char*>(text) : ""; }

class Builder {
 public:
  // UTF-8 only, so that marks stay byte-countable; a byte order mark is
  // passed over here, as libyaml would skip it.
  Builder(std::string_view text)
      : bom_(text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0), positions_(text.substr(bom_)), text_(text) {
    text.remove_prefix(bom_);
    yaml_parser_initialize(&parser_);
    // Setting the encoding turns off libyaml's own detection. The parser reads straight from the
    // caller's bytes, so `text` must outlive the Builder.
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Builder() { yaml_parser_delete(&parser_); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  tl::expected<YamlTree, YamlError> run() {
    // Up to two nodes per line of a configuration file (a key and its
    // value): room for them at once spares moving every node each time the
    // list grows. Room not used is never touched.
    tree_.nodes.reserve(2 * static_cast<size_t>(std::count(text_.begin(), text_.end(), '\n')) + 2);
    Event event;
    if (!next(event) || event->type != YAML_STREAM_START_EVENT) return fail_with(YamlFailure::Syntax);
    if (!next(event)) return fail_with(YamlFailure::Syntax);
    if (event->type == YAML_DOCUMENT_START_EVENT) {
      if (!next(event)) return fail_with(YamlFailure::Syntax);
      size_t root = 0;
      if (!node(event, root, 0)) return fail_with(failure_);
      tree_.root = root;
      if (!next(event) || event->type != YAML_DOCUMENT_END_EVENT) return fail_with(YamlFailure::Syntax);
      // A second document is not one value.
      if (!next(event)) return fail_with(YamlFailure::Syntax);
    }
    // An empty stream comes here directly from its start event, giving a valid tree without a
    // root.
    if (event->type != YAML_STREAM_END_EVENT) return fail_with(YamlFailure::Syntax);
    return std::move(tree_);
  }

 private:
  tl::unexpected<YamlError> fail_with(YamlFailure failure) { return tl::unexpected(YamlError{failure}); }

  bool next(Event& event) {
    if (!yaml_parser_parse(&parser_, event.slot())) return false;
    event.filled();
    return true;
  }

  // Marks count from after the byte order mark, so its length is added back. For a collection
  // `end` is provisional, as its start event covers only the opening.
  size_t add(YamlKind kind, const yaml_event_t& event) {
    YamlNode& node = tree_.nodes.emplace_back();
    node.kind = kind;
    node.begin = bom_ + positions_.byte(event.start_mark.index);
    node.end = bom_ + positions_.byte(event.end_mark.index);
    return tree_.nodes.size() - 1;
  }

  // Whether the last of a mapping's children, a key, repeats an earlier
  // scalar key. A few keys are compared in turn; past that, through `many`,
  // a set of the keys' texts filled on first use.
  bool repeated_key(std::span<const size_t> children, std::unordered_set<std::string>& many) const {
    constexpr size_t kFewKeys = 16;
    const std::string& key = tree_.nodes[children.back()].value;
    const size_t earlier = children.size() - 1;
    if (earlier / 2 < kFewKeys) {
      for (size_t i = 0; i < earlier; i += 2) {
        const YamlNode& other = tree_.nodes[children[i]];
        if (other.kind == YamlKind::Scalar && other.value == key) return true;
      }
      return false;
    }
    if (many.empty()) {
      for (size_t i = 0; i < earlier; i += 2) {
        const YamlNode& other = tree_.nodes[children[i]];
        if (other.kind == YamlKind::Scalar) many.insert(other.value);
      }
    }
    return !many.insert(key).second;
  }

  // Builds the node that `event` starts, reading up to its end.
  bool node(Event& event, size_t& out, int depth) {
    switch (event->type) {
      case YAML_ALIAS_EVENT:
        out = add(YamlKind::Alias, *event);
        tree_.nodes[out].value = text_of(event->data.alias.anchor);
        return true;
      case YAML_SCALAR_EVENT: {
        out = add(YamlKind::Scalar, *event);
        auto& scalar = tree_.nodes[out];
        const auto& data = event->data.scalar;
        scalar.value.assign(reinterpret_cast<const char*>(data.value), data.length);
        scalar.tag = text_of(data.tag);
        scalar.anchor = text_of(data.anchor);
        switch (data.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE: scalar.style = ScalarStyle::SingleQuoted; break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: scalar.style = ScalarStyle::DoubleQuoted; break;
          case YAML_LITERAL_SCALAR_STYLE: scalar.style = ScalarStyle::Literal; break;
          case YAML_FOLDED_SCALAR_STYLE: scalar.style = ScalarStyle::Folded; break;
          default: scalar.style = ScalarStyle::Plain; break;
        }
        return true;
      }
      case YAML_MAPPING_START_EVENT:
      case YAML_SEQUENCE_START_EVENT: return collection(event, out, depth);
      default: failure_ = YamlFailure::Syntax; return false;
    }
  }

  bool collection(Event& event, size_t& out, int depth) {
    // Checked before anything is read, so that deep nesting fails here and does not exhaust the
    // call stack.
    if (depth >= kMaxTreeDepth) {
      failure_ = YamlFailure::TooDeep;
      return false;
    }
    bool mapping = event->type == YAML_MAPPING_START_EVENT;
    out = add(mapping ? YamlKind::Mapping : YamlKind::Sequence, *event);
    if (mapping) {
      // Indexed afresh each time instead of keeping a reference, which would dangle once the
      // children make the list grow. Tag and anchor must be copied before the next read replaces
      // the event.
      tree_.nodes[out].flow = event->data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
      tree_.nodes[out].tag = text_of(event->data.mapping_start.tag);
      tree_.nodes[out].anchor = text_of(event->data.mapping_start.anchor);
    } else {
      tree_.nodes[out].flow = event->data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
      tree_.nodes[out].tag = text_of(event->data.sequence_start.tag);
      tree_.nodes[out].anchor = text_of(event->data.sequence_start.anchor);
    }
    auto end_type = mapping ? YAML_MAPPING_END_EVENT : YAML_SEQUENCE_END_EVENT;
    std::unordered_set<std::string> keys;
    // The children gather on a stack shared by all collections and are
    // stored once, at the size they end with.
    const size_t first = pending_.size();
    for (size_t i = 0;; ++i) {
      if (!next(event)) {
        failure_ = YamlFailure::Syntax;
        return false;
      }
      if (event->type == end_type) break;
      size_t child = 0;
      if (!node(event, child, depth + 1)) return false;
      pending_.push_back(child);
      // Keys stand at even positions. A key that is an alias or a collection is let through here
      // without a check for repeats.
      if (mapping && i % 2 == 0 && tree_.nodes[child].kind == YamlKind::Scalar &&
          repeated_key(std::span(pending_).subspan(first), keys)) {
        failure_ = YamlFailure::Duplicate;
        return false;
      }
    }
    // For a block collection this mark is where the next token starts, which may lie past comments
    // and blank lines.
    tree_.nodes[out].end = bom_ + positions_.byte(event->end_mark.index);
    tree_.nodes[out].children.assign(pending_.begin() + static_cast<std::ptrdiff_t>(first), pending_.end());
    pending_.resize(first);
    return true;
  }

  yaml_parser_t parser_{};
  // Must be declared before positions_, whose initializer uses it.
  size_t bom_;
  Positions positions_;
  std::string_view text_;
  YamlTree tree_;
  std::vector<size_t> pending_;
  YamlFailure failure_ = YamlFailure::Syntax;
};

}  // namespace

tl::expected<YamlTree, YamlError> build_yaml_tree(std::string_view text) { return Builder(text).run(); }

}  // namespace corvandel::connections::codec::detail
