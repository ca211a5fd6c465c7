// Edits of JSON and JSON-with-comments files as splices of the original
// text: a changed value is replaced where it stands, a removed member takes
// its own comma (or the one before it when it was the last), and new members
// go after the last one in the object's own layout.
#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "core/connections/codec/codec.h"
#include "core/connections/codec/codec_internal.h"
#include "core/connections/codec/json_tree.h"
#include "core/connections/codec/splice.h"

namespace corvandel::connections::codec::detail {
namespace {

using nlohmann::json;

constexpr std::string_view kInvalidJson = "Invalid JSON configuration; repair it in the provider";
constexpr std::string_view kInvalidJsonc = "Invalid JSONC configuration; repair it in the provider";
constexpr std::string_view kCannotEdit = "Could not edit JSON configuration";

// Blanks within a line only: indentation is measured with it, so a line break has to stop the
// search.
bool is_space(char c) { return c == ' ' || c == '\t'; }

// Non-ASCII text is written as it is, and bytes that are not UTF-8 become the replacement
// character, where dump would otherwise throw.
std::string scalar_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// How new text is laid out: the file's indentation step and line break.
struct Layout {
  std::string unit = "  ";
  std::string newline = "\n";
};

// `value` written for insertion: on one line (`inline_form`) or spread over
// lines below `indent`. Lists of plain values stay on one line either way.
void render(const json& value, bool inline_form, const std::string& indent, const Layout& layout,
            std::string& out) {
  auto plain_list = [&] {
    return std::none_of(value.begin(), value.end(),
                        [](const json& element) { return element.is_structured(); });
  };
  if (!value.is_structured()) {
    out += scalar_text(value);
    return;
  }
  bool object = value.is_object();
  out += object ? '{' : '[';
  if (value.empty()) {
    out += object ? '}' : ']';
    return;
  }
  // Once a value is on one line, so is everything inside it, since this flag is what the recursion
  // passes on.
  bool one_line = inline_form || (!object && plain_list());
  std::string inner = indent + layout.unit;
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += one_line ? ", " : ",";
    if (!one_line) out += layout.newline + inner;
    first = false;
    // The name goes through the same dump as a value, so quotes and control characters in it come
    // out escaped.
    if (object) out += scalar_text(json(it.key())) + ": ";
    render(*it, one_line, inner, layout, out);
  }
  if (!one_line) out += layout.newline + indent;
  out += object ? '}' : ']';
}

// Whether `edited`, `text` with `splices` applied, reads back as `after`
// (`before` being what `text` reads as). When every splice lies inside the
// brackets of one object or list, the text around that value is as it
// was, so only the value is read again: the document is `before` with that
// value replaced.
bool json_splices_read_back(const JsonTree& tree, std::string_view text, const std::vector<Splice>& splices,
                            std::string_view edited, JsonOptions options, const json& before, const json& after) {
  if (splices.empty() || !tree.root) return false;
  const SpliceSpan span = span_of(text, splices);
  const size_t low = span.low;
  const size_t high = span.high;
  const std::ptrdiff_t growth = span.growth;
  // Strict on both sides, so that neither bracket is touched. In {"a":1}, begin 0 and end 7, a
  // splice of bytes 5 to 6 is inside, while one that starts at 0 or ends at 7 is not.
  auto encloses = [&](const JsonNode& node) {
    return (node.kind == NodeKind::Object || node.kind == NodeKind::Array) && node.begin < low && high < node.end;
  };
  // These two and `at` step down together: the same value in the old document, in the wanted one
  // and in the tree. The loop stops at the innermost container that holds the whole span.
  const json* was = &before;
  const json* wanted = &after;
  size_t at = *tree.root;
  if (!encloses(tree.node(at))) return false;
  for (bool deeper = true; deeper;) {
    deeper = false;
    const JsonNode& node = tree.node(at);
    if (node.kind == NodeKind::Object) {
      for (const JsonMember& member : node.members) {
        if (!encloses(tree.node(member.value))) continue;
        auto name = decode_string(text.substr(member.name_begin, member.name_end - member.name_begin));
        // The text beside this member is unchanged, so its siblings must already be equal in both
        // documents. This has to come before the lookups below, since operator[] on a const object
        // needs the key to exist.
        if (!name || !same_but(*was, *wanted, *name)) return false;
        was = &(*was)[*name];
        wanted = &(*wanted)[*name];
        at = member.value;
        deeper = true;
        break;
      }
    } else {
      for (size_t i = 0; i < node.elements.size(); ++i) {
        if (!encloses(tree.node(node.elements[i]))) continue;
        if (!same_but(*was, *wanted, i)) return false;
        was = &(*was)[i];
        wanted = &(*wanted)[i];
        at = node.elements[i];
        deeper = true;
        break;
      }
    }
  }
  const JsonNode& changed = tree.node(at);
  // The splices start behind the opening bracket, so `begin` still holds in the edited text and
  // only the length moves. A value at 10 to 20 with a growth of 3 is now the 13 bytes from 10.
  const std::string_view value_text =
      edited.substr(changed.begin, static_cast<size_t>(static_cast<std::ptrdiff_t>(changed.end - changed.begin) + growth));
  auto read = build_tree(value_text, options);
  // The value has to fill the slice from first to last byte; build_tree alone would also accept
  // comments or white space around it.
  if (!read || !read->root || read->node(*read->root).begin != 0 || read->node(*read->root).end != value_text.size()) {
    return false;
  }
  auto value = validated_value(*read);
  return value && same_value(*value, *wanted);
}

// The first member of an object with a given (decoded) name. An edit asks
// for a few names of objects that may have thousands: those are compared
// in place, and only many questions pay for decoding every name once.
class MemberNames {
 public:
  MemberNames(const JsonNode& object, std::string_view text) : object_(object), text_(text) {}

  // The first 16 questions scan the members and the 17th builds the map. Both ways give the first
  // of several equal names: the scan by its order, the map because emplace keeps what is already
  // there.
  std::optional<size_t> find(const std::string& key) {
    constexpr size_t kInPlace = 16;
    if (++asked_ <= kInPlace) {
      for (size_t i = 0; i < object_.members.size(); ++i) {
        if (named(object_.members[i], key)) return i;
      }
      return std::nullopt;
    }
    if (by_name_.empty()) {
      for (size_t i = 0; i < object_.members.size(); ++i) {
        if (auto name = decode_string(token(object_.members[i]))) by_name_.emplace(std::move(*name), i);
      }
    }
    auto found = by_name_.find(key);
    return found == by_name_.end() ? std::nullopt : std::optional<size_t>(found->second);
  }

 private:
  std::string_view token(const JsonMember& member) const {
    return text_.substr(member.name_begin, member.name_end - member.name_begin);
  }

  bool named(const JsonMember& member, const std::string& key) const {
    const std::string_view quoted = token(member);
    const std::string_view inside = quoted.substr(1, quoted.size() - 2);
    if (inside.find('\\') == std::string_view::npos) return inside == key;
    auto name = decode_string(quoted);
    return name && *name == key;
  }

  const JsonNode& object_;
  std::string_view text_;
  size_t asked_ = 0;
  std::map<std::string, size_t> by_name_;
};

// Collects the splices of one edit. Their offsets refer to the original text, which stays
// untouched, so the tree's positions hold throughout. edit_object runs on the root first, then
// print, and reads_back_as takes the text that print returned.
class Editor {
 public:
  // `text` is the text `tree` was read from.
  Editor(const JsonTree& tree, std::string_view text, const Layout& layout)
      : tree_(tree), text_(text), layout_(layout) {}

  // Goes down only where the old value, the new value and the text are all objects; another
  // changed value is replaced whole. Splices are recorded in the key order of `after`, not in text
  // order.
  void edit_object(size_t index, const json& before, const json& after) {
    const JsonNode& object = tree_.node(index);
    MemberNames by_name(object, text_);
    std::vector<bool> removed(object.members.size(), false);
    for (const auto& [key, value] : before.items()) {
      if (after.contains(key)) continue;
      if (auto found = by_name.find(key)) removed[*found] = true;
    }
    std::vector<std::pair<std::string, const json*>> added;
    for (const auto& [key, value] : after.items()) {
      auto old = before.find(key);
      // An equal value is passed over before the text is searched, so its spelling and inner
      // comments stay as they are.
      if (old != before.end() && same_value(*old, value)) continue;
      auto found = by_name.find(key);
      if (!found) {
        added.emplace_back(key, &value);
        continue;
      }
      const JsonMember& member = object.members[*found];
      const JsonNode& current = tree_.node(member.value);
      if (old != before.end() && old->is_object() && value.is_object() && current.kind == NodeKind::Object) {
        edit_object(member.value, *old, value);
      } else {
        std::string text;
        // A value in a one-line object stays on one line; otherwise its inner lines are indented
        // from the line its name stands on. The splice covers the value's bytes alone, so a comma
        // or comment after it survives.
        render(value, !multiline(object), line_indent(member.name_begin), layout_, text);
        splices_.push_back({current.begin, current.end, std::move(text)});
      }
    }
    // Comes last, because the commas depend on the full sets of removed and added members.
    rearrange(object, removed, added);
  }

  Result<std::string> print() const { return apply_splices(text_, splices_, kCannotEdit); }

  bool reads_back_as(std::string_view edited, JsonOptions options, const json& before, const json& after) const {
    return json_splices_read_back(tree_, text_, splices_, edited, options, before, after);
  }

 private:
  bool multiline(const JsonNode& node) const {
    return text_.substr(node.begin, node.end - node.begin).find('\n') != std::string_view::npos;
  }

  // Qualified, because the member function's name hides the free one.
  size_t line_start(size_t pos) const { return detail::line_start(text_, pos); }

  bool blank_between(size_t from, size_t to) const {
    return std::all_of(text_.begin() + from, text_.begin() + to, is_space);
  }

  std::string line_indent(size_t pos) const {
    size_t start = line_start(pos);
    size_t end = start;
    while (end < text_.size() && is_space(text_[end])) ++end;
    return std::string(text_.substr(start, end - start));
  }

  // Past the line break when the rest of the line from `pos` holds only
  // blanks and perhaps a line comment.
  std::optional<size_t> rest_of_line_blank(size_t pos) const {
    while (pos < text_.size() && (is_space(text_[pos]) || text_[pos] == '\r')) ++pos;
    // A line comment is passed over up to its line break, or to the end of the text when there is
    // none. A block comment is not, and gives no result.
    if (text_.substr(pos, 2) == "//") pos = std::min(text_.find('\n', pos), text_.size());
    if (pos == text_.size()) return pos;
    if (text_[pos] == '\n') return pos + 1;
    return std::nullopt;
  }

  size_t member_end(const JsonMember& member) const {
    return member.comma ? *member.comma + 1 : tree_.node(member.value).end;
  }

  // The member's own bytes: its whole lines when it stands on lines of its
  // own, else its text and the blanks that separate it.
  Splice removal(const JsonNode& object, size_t i) const {
    const JsonMember& member = object.members[i];
    size_t begin = member.name_begin;
    size_t end = member_end(member);
    size_t previous_end = i == 0 ? object.begin + 1 : member_end(object.members[i - 1]);
    size_t start = line_start(begin);
    // The line must start after the previous member ended, or removing it would cut into that
    // member. A line comment behind the removed member goes with it.
    if (start > previous_end && blank_between(start, begin)) {
      if (auto after_line = rest_of_line_blank(end)) return {start, *after_line, ""};
    }
    // Removing "a" from {"a": 1, "b": 2} takes bytes 1 to 9, comma and blank included, and leaves
    // {"b": 2}. Removing "b" instead takes bytes 8 to 15 with the blank before it, and rearrange
    // then drops the comma at 7.
    if (member.comma) {
      while (end < text_.size() && is_space(text_[end])) ++end;
    } else {
      while (begin > previous_end && is_space(text_[begin - 1])) --begin;
    }
    return {begin, end, ""};
  }

  // Copies the last member that starts its own line; with none, the indentation is one unit deeper
  // than that of the line with the opening bracket.
  std::string member_indent(const JsonNode& object) const {
    for (auto it = object.members.rbegin(); it != object.members.rend(); ++it) {
      size_t start = line_start(it->name_begin);
      if (start > object.begin && blank_between(start, it->name_begin)) return line_indent(it->name_begin);
    }
    return line_indent(object.begin) + layout_.unit;
  }

  void rearrange(const JsonNode& object, const std::vector<bool>& removed,
                 const std::vector<std::pair<std::string, const json*>>& added) {
    std::optional<size_t> last_kept;
    for (size_t i = 0; i < object.members.size(); ++i) {
      if (removed[i]) {
        splices_.push_back(removal(object, i));
      } else {
        last_kept = i;
      }
    }
    bool was_last = last_kept && *last_kept + 1 == object.members.size();
    // The kept member has become the last one, so its comma goes. A member that was last before
    // keeps the trailing comma it had.
    if (last_kept && added.empty() && !was_last && object.members[*last_kept].comma) {
      size_t comma = *object.members[*last_kept].comma;
      splices_.push_back({comma, comma + 1, ""});
    }
    if (added.empty()) return;
    size_t anchor = object.begin + 1;
    if (last_kept) {
      const JsonMember& member = object.members[*last_kept];
      anchor = tree_.node(member.value).end;
      if (member.comma) {
        anchor = *member.comma + 1;
      } else {
        // Set right behind the value and not behind a comment that follows, since a line comment
        // would swallow it. It is recorded before the new text, which may go in at the same
        // offset.
        splices_.push_back({anchor, anchor, ","});
      }
    }
    // A root without a line break counts even when one follows it: {} and a line break, the start
    // for blank text, grows into {"a": 1} and a line break.
    bool whole_file_inline = text_.find('\n') == std::string_view::npos ||
                             (tree_.root && !multiline(tree_.node(*tree_.root)));
    if (whole_file_inline || (!multiline(object) && last_kept)) {
      std::string text = last_kept ? " " : "";
      for (size_t i = 0; i < added.size(); ++i) {
        if (i > 0) text += ", ";
        text += scalar_text(json(added[i].first)) + ": ";
        render(*added[i].second, true, "", layout_, text);
      }
      splices_.push_back({anchor, anchor, std::move(text)});
      return;
    }
    std::string indent = member_indent(object);
    std::string text;
    for (size_t i = 0; i < added.size(); ++i) {
      text += indent + scalar_text(json(added[i].first)) + ": ";
      render(*added[i].second, false, indent, layout_, text);
      text += (i + 1 < added.size() ? "," : "") + layout_.newline;
    }
    size_t close = object.end - 1;
    size_t close_line = line_start(close);
    // With the closing bracket on its own line, the new lines go just above it, below any comment
    // after the last member. Otherwise the bracket moves to a new line: "x": {} indented by two
    // becomes "x": { with "a": 1 four blanks in and } two blanks in.
    if (multiline(object) && close_line > anchor && blank_between(close_line, close)) {
      splices_.push_back({close_line, close_line, std::move(text)});
    } else {
      splices_.push_back({close, close, layout_.newline + text + line_indent(object.begin)});
    }
  }

  // Tree and text are only referred to and must outlive the editor; the layout is a copy.
  const JsonTree& tree_;
  std::string_view text_;
  Layout layout_;
  std::vector<Splice> splices_;
};

Layout detect_layout(const JsonTree& tree, std::string_view text) {
  Layout layout;
  layout.newline = newline_of(text);
  if (!tree.root) return layout;
  const JsonNode& root = tree.node(*tree.root);
  if (root.members.empty()) return layout;
  size_t name = root.members.front().name_begin;
  size_t start = text.rfind('\n', name);
  if (start == std::string_view::npos || start < root.begin) return layout;
  // With { and a line break, then four blanks before "a", the break is at 1 and the name at 6, so
  // the unit is the four bytes from 2.
  std::string_view indent = text.substr(start + 1, name - start - 1);
  if (!indent.empty() && std::all_of(indent.begin(), indent.end(), is_space)) layout.unit = std::string(indent);
  return layout;
}

struct JsonSyntax final : Syntax {
  explicit JsonSyntax(JsonTree read) : tree(std::move(read)) {}
  JsonTree tree;  // its text is not kept: an edit is given the same text again
};

}  // namespace

Result<json> parse_json(std::string_view text, bool jsonc, std::shared_ptr<const Syntax>* kept) {
  auto tree = build_tree(text, json_options(jsonc));
  if (!tree) {
    if (tree.error().message() == kTooDeep) return fail(std::move(tree).error());
    return fail(std::string(kInvalidJson));
  }
  if (!tree->root || tree->node(*tree->root).kind != NodeKind::Object) return fail(std::string(kNotObject));
  auto value = validated_value(*tree);
  // The checked walk says only that something was refused. validate_tree then names a duplicate or
  // too deep nesting; what it lets through, such as the number 1e999, is refused again by
  // tree_value.
  if (!value) {
    TRY(validate_tree(*tree));
    value = tree_value(*tree, *tree->root);
    if (!value) return fail(std::string(jsonc ? kInvalidJsonc : kInvalidJson));
  }
  if (kept) {
    // Cleared only now, because the values above were drawn from this text.
    tree->text = {};
    *kept = std::make_shared<const JsonSyntax>(std::move(*tree));
  }
  return std::move(*value);
}

bool json_reads_back(std::string_view text, bool jsonc, const std::vector<Splice>& splices, const json& after) {
  auto tree = build_tree(text, json_options(jsonc));
  auto before = parse_json(text, jsonc);
  auto edited = apply_splices(text, splices, kCannotEdit);
  if (!tree || !before || !edited) return false;
  return json_splices_read_back(*tree, text, splices, *edited, json_options(jsonc), *before, after);
}

Result<Edited> edit_json(std::string_view text, bool jsonc, const json& before, const json& after,
                         const Syntax* syntax) {
  // Null both for no syntax and for another dialect's, and then the text is read here instead.
  const auto* kept = dynamic_cast<const JsonSyntax*>(syntax);
  if (kept && kept->tree.root && !is_blank(text)) {
    const JsonTree& tree = kept->tree;
    if (tree.node(*tree.root).kind != NodeKind::Object) return fail(std::string(kNotObject));
    Editor editor(tree, text, detect_layout(tree, text));
    editor.edit_object(*tree.root, before, after);
    Edited edited{TRY(editor.print())};
    edited.verified = editor.reads_back_as(edited.text, json_options(jsonc), before, after);
    return edited;
  }
  std::string work = is_blank(text) ? std::string("{}\n") : std::string(text);
  auto tree = build_tree(work, json_options(jsonc));
  if (!tree) return fail(std::string(kCannotEdit));
  // The text holds no value, only comments for instance. The object goes on a new line, as a line
  // comment at the end would otherwise swallow it.
  if (!tree->root) {
    if (!work.empty() && work.back() != '\n') work += '\n';
    work += "{}\n";
    // Read again, since appending may have moved the string that the first tree refers to.
    tree = build_tree(work, json_options(jsonc));
    if (!tree || !tree->root) return fail(std::string(kCannotEdit));
  }
  if (tree->node(*tree->root).kind != NodeKind::Object) return fail(std::string(kNotObject));
  Editor editor(*tree, work, detect_layout(*tree, work));
  editor.edit_object(*tree->root, before, after);
  // `verified` stays false on this path, so the whole text has to be read back.
  return Edited{TRY(editor.print())};
}

}  // namespace corvandel::connections::codec::detail
