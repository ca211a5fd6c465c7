/*
 * Turns text into nlohmann values under stricter rules than the library's own, and reads typed
 * fields out of them with errors that name the offending value. The parse functions differ in
 * where they let a repeated key pass and share parse_checked, which tries a quick reader first and
 * falls back on nlohmann's parser with StrictCheck as its callback. ObjectReader hands out members
 * one at a time and remembers each name asked for, so its closing checks make sense only after the
 * last take. The member helpers at the end report no errors: a wrong shape reads as absent.
 */
#include "core/base/util/json.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json_quick.h"
#include "core/base/util/json_read.h"
#include "core/base/util/json_repeats.h"

namespace corvandel::util {
namespace {

using nlohmann::json;

// nlohmann copies, compares, dumps and destroys values recursively, so a
// deeply nested document from outside would overflow the stack later on.
constexpr int kMaxDepth = 128;

// Thrown from the parser callback to stop at the first refused input;
// caught in parse_strict, so they never leave this file.
struct DuplicateKey {
  std::string key;
};
struct TooDeep {};

// Refuses repeated keys (keeping the keys seen so far in each object that
// is still open, innermost last) and nesting deeper than kMaxDepth.
class StrictCheck {
 public:
  // `later_wins_everywhere`, or else the object at `later_wins_at`, keeps
  // the later of two equal keys.
  StrictCheck(bool later_wins_everywhere, const std::vector<std::string>& later_wins_at)
      : later_wins_everywhere_(later_wins_everywhere), later_wins_at_(later_wins_at) {}

  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        enter(true);
        // Comes after enter, because at_allowed_path expects the new object itself on top of
        // open_.
        keys_.push_back(Keys{{}, later_wins_everywhere_ || at_allowed_path()});
        break;
      case json::parse_event_t::object_end:
        leave();
        keys_.pop_back();
        break;
      case json::parse_event_t::array_start: enter(false); break;
      case json::parse_event_t::array_end: leave(); break;
      case json::parse_event_t::key: {
        last_key_ = parsed.get_ref<const std::string&>();
        // insert reports false for a key already seen in this same object; equal keys in different
        // objects never meet. Where the later one wins, nlohmann overwrites the earlier member.
        if (!keys_.back().seen.insert(last_key_).second && !keys_.back().later_wins) throw DuplicateKey{last_key_};
        break;
      }
      case json::parse_event_t::value: break;
    }
    // True tells nlohmann to keep what it parsed; false would drop it without an error.
    return true;
  }

 private:
  struct Keys {
    std::unordered_set<std::string> seen;
    bool later_wins = false;
  };
  // An open container and the member name it stands under ("" for the
  // root and for array elements).
  struct Open {
    bool object;
    std::string name;
  };

  void enter(bool object) {
    // Checked before the push: with 128 containers open the next one is refused, so exactly 128
    // levels pass.
    if (open_.size() >= static_cast<size_t>(kMaxDepth)) throw TooDeep{};
    // last_key_ names the new container only directly inside an object; in an array it would still
    // hold a key from further out or from an earlier element.
    const bool member = !open_.empty() && open_.back().object;
    open_.push_back(Open{object, member ? last_key_ : std::string()});
  }
  void leave() { open_.pop_back(); }

  bool at_allowed_path() const {
    // open_ has one entry more than the path, the nameless root. For the path "a", "b" it must
    // hold "", "a", "b", with the root and "a" both objects, so a path never leads through an
    // array. An empty path matches nothing, not even the root.
    const auto& path = later_wins_at_;
    if (path.empty() || open_.size() != path.size() + 1) return false;
    for (size_t i = 0; i < path.size(); ++i) {
      if (!open_[i].object || open_[i + 1].name != path[i]) return false;
    }
    return true;
  }

  bool later_wins_everywhere_;
  // Only a reference: the caller's list must outlive the check.
  const std::vector<std::string>& later_wins_at_;
  std::string last_key_;
  std::vector<Open> open_;
  std::vector<Keys> keys_;
};

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// id means nothing to a reader.
std::string without_exception_id(const char* what) {
  std::string_view text(what);
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

template <class Json>
std::string dump_compact(const Json& value) {
  // An indent of -1 puts everything on one line. The replace handler is needed because nlohmann's
  // default one throws on invalid UTF-8.
  return value.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

template <class Names>
std::string one_of(const Names& names) {
  // Two names give "expected `a` or `b`", three give "expected one of `a`, `b`, `c`".
  switch (names.size()) {
    case 0: return "there are no fields";
    case 1: return fmt::format("expected `{}`", names[0]);
    case 2: return fmt::format("expected `{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "expected one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

// How errors show a value: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    // A plain dump could throw on invalid UTF-8 while the error message is being built. The quotes
    // come from the dump.
    case json::value_t::string: return "string " + dump_compact(value);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: return "discarded value";
  }
  return "value";
}

Result<json> parse_checked(std::string_view text, const JsonParseOptions& options, bool later_wins_everywhere,
                           const std::vector<std::string>& later_wins_at) {
  // nlohmann's lexer takes a NUL byte for the end of the input, so whatever
  // follows one would go unread; JSON text never holds one unescaped.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    // Counted from 1: a NUL at index 0 is reported as byte 1.
    return fail(fmt::format("syntax error at byte {}: a NUL byte, which JSON text cannot hold", nul + 1));
  }
  // Most documents are plain; nlohmann's callback parser is several times
  // slower, and stores read one document per row.
  if (auto quick = json_quick::Reader(text).document()) return std::move(*quick);
  try {
    StrictCheck check(later_wins_everywhere, later_wins_at);
    // std::ref makes the parser call this one check instead of a copy of it.
    return json::parse(text.begin(), text.end(), std::ref(check), /*allow_exceptions=*/true,
                       options.ignore_comments);
  } catch (const DuplicateKey& duplicate) {
    return fail(fmt::format("duplicate field `{}`", duplicate.key));
  } catch (const TooDeep&) {
    return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
  } catch (const json::exception& e) {
    // Also reached by numbers too large for a double, such as 1e999, which nlohmann reports as out
    // of range and not as a syntax error.
    return fail(without_exception_id(e.what()));
  }
}

}  // namespace

Result<json> parse_strict(std::string_view text, JsonParseOptions options) {
  return parse_checked(text, options, false, {});
}

Result<json> parse_strict_later_wins_at(std::string_view text, const std::vector<std::string>& path) {
  // Repeats pass in the one object at `path` only, not in the objects inside it.
  return parse_checked(text, {}, false, path);
}

Result<json> parse_later_wins(std::string_view text) { return parse_checked(text, {}, true, {}); }

std::string to_compact(const nlohmann::ordered_json& value) { return dump_compact(value); }
std::string to_compact(const json& value) { return dump_compact(value); }

Error json_invalid_type(const json& value, std::string_view expected) {
  return Error::msg(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

Error json_invalid_value(const json& value, std::string_view expected) {
  return Error::msg(fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected));
}

// Answers with the position in `names`, so reordering that list changes what the caller gets for
// the same text.
Result<std::size_t> read_variant_index(const json& value, std::span<const std::string_view> names) {
  if (!value.is_string()) return fail(json_invalid_type(value, "variant identifier"));
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  return fail(fmt::format("unknown variant `{}`, {}", text, one_of(names)));
}

// The failures differ: a value that is no object is reported against `expected`, an absent tag as
// a missing field, a tag that is not text as an invalid type, and an unlisted one together with
// the accepted tags.
Result<std::size_t> read_tag(const json& value, std::string_view expected, std::string_view tag_key,
                             std::span<const std::string_view> tags) {
  if (!value.is_object()) return fail(json_invalid_type(value, expected));
  auto tag = value.find(tag_key);
  if (tag == value.end()) return fail(fmt::format("missing field `{}`", tag_key));
  return read_variant_index(*tag, tags);
}

// Works on a full copy. Anything but an object comes back unchanged, and an absent key is no
// error.
json without_key(const json& object, std::string_view key) {
  json out = object;
  if (out.is_object()) out.erase(std::string(key));
  return out;
}

namespace json_detail {

Result<std::int64_t> read_signed(const json& value, std::int64_t min, std::int64_t max, std::string_view type_name) {
  // Tested first, because is_number_integer is true for unsigned numbers as well, and
  // 18446744073709551615 read as signed would turn into -1. `max` must not be negative, or its
  // cast would become huge. With a `max` of 127, 200 is an invalid value, while 1.5 is an invalid
  // type.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(max)) return fail(json_invalid_value(value, type_name));
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < min || n > max) return fail(json_invalid_value(value, type_name));
    return n;
  }
  return fail(json_invalid_type(value, type_name));
}

Result<std::uint64_t> read_unsigned(const json& value, std::uint64_t max, std::string_view type_name) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > max) return fail(json_invalid_value(value, type_name));
    return n;
  }
  if (value.is_number_integer()) {
    // Values built in code (not parsed) keep non-negative numbers signed.
    auto n = value.get<std::int64_t>();
    // The sign is tested before the cast: -1 would become the largest 64-bit number and pass when
    // `max` is that number.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return fail(json_invalid_value(value, type_name));
    return static_cast<std::uint64_t>(n);
  }
  return fail(json_invalid_type(value, type_name));
}

Result<bool> read_bool(const json& value) {
  if (!value.is_boolean()) return fail(json_invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::string> read_string(const json& value) {
  if (!value.is_string()) return fail(json_invalid_type(value, "a string"));
  return value.get_ref<const std::string&>();
}

Result<double> read_double(const json& value) {
  // Integers are accepted too; beyond 2^53 they may be rounded.
  if (!value.is_number()) return fail(json_invalid_type(value, "f64"));
  return value.get<double>();
}

Result<void> expect_array(const json& value) {
  if (!value.is_array()) return fail(json_invalid_type(value, "a sequence"));
  return {};
}

Error element_context(Error error, std::size_t index) {
  return std::move(error).context(fmt::format("element {}", index));
}

}  // namespace json_detail

Result<ObjectReader> ObjectReader::open(const json& value, std::string_view expected) {
  if (!value.is_object()) return fail(json_invalid_type(value, expected));
  // The reader keeps a pointer and no copy, so `value` must outlive it.
  return ObjectReader(&value);
}

const json* ObjectReader::take(std::string_view key) {
  // Recorded even when the member is absent, so that an optional field still shows up among the
  // expected ones. Asking twice records the name once.
  if (std::find(known_.begin(), known_.end(), key) == known_.end()) known_.emplace_back(key);
  auto found = object_->find(key);
  // A member that holds null gives a pointer to that null; nullptr means the key is absent.
  return found == object_->end() ? nullptr : &*found;
}

bool ObjectReader::is_known(const std::string& key) const {
  for (const auto& known : known_) {
    if (known == key) return true;
  }
  return false;
}

Error ObjectReader::missing_field(std::string_view key) {
  return Error::msg(fmt::format("missing field `{}`", key));
}

Error ObjectReader::field_context(Error error, std::string_view key) {
  return std::move(error).context(fmt::format("field `{}`", key));
}

// Must run after every field has been taken, or one not yet asked for is refused as unknown. It
// stops at the first unknown key in nlohmann's sorted order: with "b" and "a" both unknown, "a" is
// reported.
Result<void> ObjectReader::finish_deny_unknown() const {
  for (const auto& [key, value] : object_->items()) {
    if (!is_known(key)) return fail(fmt::format("unknown field `{}`, {}", key, one_of(known_)));
  }
  return {};
}

// Applies the same test as finish_deny_unknown but gathers the names, leaving the caller to decide
// what they mean.
std::vector<std::string> ObjectReader::unread_keys() const {
  std::vector<std::string> out;
  for (const auto& [key, value] : object_->items()) {
    if (!is_known(key)) out.push_back(key);
  }
  return out;
}

// The pointer leads into `value`, so it must not be kept once that value is changed or destroyed.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// An absent member and one that holds null look alike here; member tells them apart.
nlohmann::json member_or_null(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  return found == nullptr ? nlohmann::json(nullptr) : *found;
}

std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  // Nothing is converted: the number 5 counts as absent, while an empty string is returned as an
  // empty text.
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace corvandel::util
