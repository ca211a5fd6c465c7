/*
 * Reads JSON, on request with comments and trailing commas, into a flat list of nodes that hold
 * offsets into the text, and turns those nodes into values in a second step. Parser checks the
 * grammar alone; repeated names, lone surrogates and nesting past kMaxDepth come to light only
 * when the tree is walked. Names and values are decoded from tree.text at that point, so the text
 * must still be there and unchanged. build_tree may succeed without a root, which callers have to
 * test before they use validate_tree or validated_value. validated_value checks and builds in one
 * walk but gives no reason for a refusal, while validate_tree reports one.
 */
#include "core/connections/codec/json_tree.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/base/util/text.h"
#include "core/connections/codec/codec_internal.h"

namespace corvandel::connections::codec::detail {
namespace {

using nlohmann::json;


// A recursive descent reader for a single run. Each reading function starts with pos_ on the first
// byte of its piece and on success leaves it just past the last; after a failure pos_ means
// nothing.
class Parser {
 public:
  Parser(std::string_view text, JsonOptions options) : text_(text), options_(options) {}

  Result<JsonTree> run() {
    JsonTree tree;
    tree.text = text_;
    tree_ = &tree;
    // The byte order mark is skipped but still counted, so offsets fit the caller's text and the
    // root then starts at 3 or later.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    // UTF-8 is checked once for the whole text, which lets string() pass bytes above 0x7F without
    // looking at them.
    bool ok = util::is_valid_utf8(text_) && skip_trivia();
    // Text with nothing but white space or comments is no error: the tree comes back without a
    // root.
    if (ok && pos_ < text_.size()) {
      size_t root = 0;
      ok = value(root, 0) && skip_trivia() && pos_ == text_.size();
      tree.root = root;
    }
    if (too_deep_) return fail(std::string(kTooDeep));
    if (!ok) return fail("syntax");
    return tree;
  }

 private:
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool skip_trivia() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '/' && options_.comments && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        size_t newline = text_.find('\n', pos_);
        pos_ = newline == std::string_view::npos ? text_.size() : newline;
      } else if (c == '/' && options_.comments && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
        size_t close = text_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) return false;
        pos_ = close + 2;
      } else {
        return true;
      }
    }
    return true;
  }

  // Gives an index, not a reference, because later nodes may move the vector. The end equals the
  // beginning until the node has been read.
  size_t add(NodeKind kind, size_t begin) {
    tree_->nodes.push_back(JsonNode{kind, begin, begin, {}, {}});
    return tree_->nodes.size() - 1;
  }

  bool value(size_t& out, int depth) {
    if (pos_ >= text_.size()) return false;
    char c = text_[pos_];
    if (c == '{' || c == '[') {
      // Counts containers only: those at depths 0 to 255 are read, one at 256 is refused. This
      // bounds the recursion of the later walks too.
      if (depth >= kMaxTreeDepth) {
        too_deep_ = true;
        return false;
      }
      return c == '{' ? object(out, depth) : array(out, depth);
    }
    size_t begin = pos_;
    if (c == '"') {
      if (!string()) return false;
      out = add(NodeKind::String, begin);
    } else if (c == '-' || is_digit(c)) {
      if (!number()) return false;
      out = add(NodeKind::Number, begin);
    } else if (!literal("true") && !literal("false") && !literal("null")) {
      return false;
    } else {
      out = add(NodeKind::Literal, begin);
    }
    tree_->nodes[out].end = pos_;
    return true;
  }

  // Compares the word alone. In truex the x is left over, and the check for a separator or the end
  // of the text refuses it.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool string() {
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
      // Unsigned, since a byte above 0x7F could be negative as a plain char and be taken for a
      // control character below.
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= text_.size()) return false;
      char escape = text_[pos_ + 1];
      if (escape == 'u') {
        for (size_t i = 2; i < 6; ++i) {
          if (pos_ + i >= text_.size() || !is_hex(text_[pos_ + i])) return false;
        }
        pos_ += 6;
      } else if (std::string_view("\"\\/bfnrt").find(escape) != std::string_view::npos) {
        pos_ += 2;
      } else {
        return false;
      }
    }
    return false;
  }

  bool digits() {
    size_t start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ > start;
  }

  bool number() {
    if (at('-')) ++pos_;
    // A leading zero stands alone: in 01 the 1 is left unread and refused by the caller.
    if (at('0')) {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (at('.')) {
      ++pos_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  // After an element and its trivia: a comma (recorded), or the closing
  // bracket. Sets `closed` when the container ends here.
  bool separator(char close, std::optional<size_t>& comma, bool& closed) {
    if (at(close)) {
      closed = true;
      return true;
    }
    if (!at(',')) return false;
    // Recorded before the closing bracket is looked for, so a member also knows its trailing
    // comma, which edits rely on.
    comma = pos_++;
    if (!skip_trivia()) return false;
    if (at(close)) {
      if (!options_.trailing_commas) return false;
      closed = true;
    }
    return true;
  }

  bool object(size_t& out, int depth) {
    out = add(NodeKind::Object, pos_);
    ++pos_;
    if (!skip_trivia()) return false;
    bool closed = at('}');
    while (!closed) {
      // Filled as a local and appended only when complete. value() writes through a reference
      // while it grows the node vector, so the target must not lie inside that vector; for the
      // same reason nodes[out] is looked up anew each time.
      JsonMember member;
      member.name_begin = pos_;
      if (!at('"') || !string()) return false;
      member.name_end = pos_;
      if (!skip_trivia() || !at(':')) return false;
      ++pos_;
      if (!skip_trivia() || !value(member.value, depth + 1) || !skip_trivia()) return false;
      if (!separator('}', member.comma, closed)) return false;
      tree_->nodes[out].members.push_back(member);
    }
    tree_->nodes[out].end = ++pos_;
    return true;
  }

  bool array(size_t& out, int depth) {
    out = add(NodeKind::Array, pos_);
    ++pos_;
    if (!skip_trivia()) return false;
    bool closed = at(']');
    while (!closed) {
      size_t element = 0;
      if (!value(element, depth + 1) || !skip_trivia()) return false;
      std::optional<size_t> comma;
      if (!separator(']', comma, closed)) return false;
      tree_->nodes[out].elements.push_back(element);
    }
    tree_->nodes[out].end = ++pos_;
    return true;
  }

  std::string_view text_;
  JsonOptions options_;
  JsonTree* tree_ = nullptr;
  size_t pos_ = 0;
  bool too_deep_ = false;
};

unsigned hex_value(std::string_view four) {
  unsigned value = 0;
  for (char c : four) {
    // Expects hex digits only; setting bit 0x20 turns A to F into lower case. 00e9 gives 14 * 16 +
    // 9 = 233.
    value = value * 16 + (is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

// Integers as nlohmann reads them: unsigned when not negative, signed when
// negative, a float when they fit neither.
std::optional<json> number_value(std::string_view token) {
  const char* first = token.data();
  const char* last = first + token.size();
  if (token.find_first_of(".eE") == std::string_view::npos) {
    if (token.front() == '-') {
      std::int64_t value = 0;
      // An integer out of range falls through to the double below; 18446744073709551616, one past
      // the unsigned maximum, takes that way.
      if (std::from_chars(first, last, value).ec == std::errc()) return json(value);
    } else {
      std::uint64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) return json(value);
    }
  }
  double value = 0;
  // A number that no double can hold, such as 1e999, has no value.
  if (std::from_chars(first, last, value).ec != std::errc()) return std::nullopt;
  return json(value);
}

Result<void> validate_object(const JsonTree& tree, const JsonNode& object, int depth);

Result<void> validate_node(const JsonTree& tree, const JsonNode& node, int depth) {
  // The root is at depth 0, so a value at depth 40 passes and one at 41 does not, plain values
  // included.
  if (depth > kMaxDepth) return fail(std::string(kTooDeep));
  if (node.kind == NodeKind::Object) return validate_object(tree, node, depth);
  if (node.kind == NodeKind::Array) {
    for (size_t element : node.elements) TRY(validate_node(tree, tree.node(element), depth + 1));
  }
  return {};
}

Result<void> validate_object(const JsonTree& tree, const JsonNode& object, int depth) {
  std::unordered_set<std::string> names;
  for (const auto& member : object.members) {
    auto name = decode_string(tree.text.substr(member.name_begin, member.name_end - member.name_begin));
    if (!name) return fail("Invalid configuration key");
    if (!names.insert(std::move(*name)).second) {
      return fail("Duplicate configuration keys; repair the file before editing");
    }
    TRY(validate_node(tree, tree.node(member.value), depth + 1));
  }
  return {};
}

}  // namespace

Result<JsonTree> build_tree(std::string_view text, JsonOptions options) { return Parser(text, options).run(); }

// Takes a token with its quotes that Parser has accepted. It relies on that for complete escapes
// and hex digits and checks neither again; only surrogates can make it fail.
std::optional<std::string> decode_string(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  std::string_view body = token.substr(1, token.size() - 2);
  for (size_t i = 0; i < body.size(); ++i) {
    size_t escape_at = std::min(body.find('\\', i), body.size());
    out.append(body.substr(i, escape_at - i));
    i = escape_at;
    if (i == body.size()) break;
    char escape = body[++i];
    switch (escape) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t unit = hex_value(body.substr(i + 1, 4));
        i += 4;
        // A low surrogate is valid only behind a high one, and that pair is consumed together
        // below.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (body.substr(i + 1, 2) != "\\u") return std::nullopt;
          char32_t low = hex_value(body.substr(i + 3, 4));
          if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
          // D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        util::append_utf8(out, unit);
        break;
      }
      default: out += escape; break;  // " \ /
    }
  }
  return out;
}

// The root must exist and be an object; for another kind there are no members and nothing would be
// checked.
Result<void> validate_tree(const JsonTree& tree) { return validate_object(tree, tree.node(*tree.root), 0); }

namespace {

// The value of a node; with `checked`, also none where validate_tree would
// refuse (a name twice in one object, nesting past the limit), so that a
// valid file is walked once rather than twice.
std::optional<json> value_of(const JsonTree& tree, size_t index, int depth, bool checked) {
  if (checked && depth > kMaxDepth) return std::nullopt;
  const JsonNode& node = tree.node(index);
  std::string_view token = tree.text.substr(node.begin, node.end - node.begin);
  switch (node.kind) {
    case NodeKind::Object: {
      json object = json::object();
      for (const auto& member : node.members) {
        auto name = decode_string(tree.text.substr(member.name_begin, member.name_end - member.name_begin));
        auto value = value_of(tree, member.value, depth + 1, checked);
        if (!name || !value) return std::nullopt;
        // Unchecked, the last of several equal names wins; checked, the second one ends the walk
        // without a value.
        if (!checked) {
          object[std::move(*name)] = std::move(*value);
        } else if (!object.emplace(std::move(*name), std::move(*value)).second) {
          return std::nullopt;
        }
      }
      return object;
    }
    case NodeKind::Array: {
      json array = json::array();
      array.get_ref<json::array_t&>().reserve(node.elements.size());
      for (size_t element : node.elements) {
        auto value = value_of(tree, element, depth + 1, checked);
        if (!value) return std::nullopt;
        array.push_back(std::move(*value));
      }
      return array;
    }
    case NodeKind::String: {
      auto text = decode_string(token);
      if (!text) return std::nullopt;
      return json(std::move(*text));
    }
    case NodeKind::Number: return number_value(token);
    case NodeKind::Literal:
      if (token == "null") return json(nullptr);
      return json(token == "true");
  }
  return std::nullopt;
}

}  // namespace

std::optional<json> tree_value(const JsonTree& tree, size_t index) { return value_of(tree, index, 0, false); }

// Needs a root. None also stands for a string or number that cannot be decoded.
std::optional<json> validated_value(const JsonTree& tree) { return value_of(tree, *tree.root, 0, true); }

}  // namespace corvandel::connections::codec::detail
