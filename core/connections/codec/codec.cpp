/*
 * Hands the reading and editing of four configuration formats to the code for each dialect, and
 * keeps the rules they share. A parsed document must be an object within the limits;
 * `parse_keeping` enforces this for both forms of `parse`. `edit` checks the wanted document
 * first, lets the dialect write the new text and, unless that result is already marked verified,
 * parses it again and compares it with `same_value`. Nothing here touches a file: text comes in
 * and text goes out.
 */
#include "core/connections/codec/codec.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "core/base/util/text.h"
#include "core/connections/codec/codec_internal.h"

namespace corvandel::connections::codec {

using nlohmann::json;

namespace detail {

// Stops at the first character that is not white space: a whole trim of a
// large file would walk all of it.
bool is_blank(std::string_view text) { return util::trim_start_unicode(text).empty(); }

namespace {

// A member standing at `depth`: only the depth limit holds for scalars,
// checked here without a call for each of them.
Result<void> bounded_member(const json& member, int depth) {
  if (member.is_structured()) return bounded(member, depth);
  if (depth > kMaxDepth) return fail(std::string(kTooDeep));
  return {};
}

}  // namespace

// The root stands at depth 0: in {"a":[1]} the list is at depth 1 and the number at depth 2. The
// depth is tested before going down, which also bounds this recursion.
Result<void> bounded(const json& value, int depth) {
  if (depth > kMaxDepth) return fail(std::string(kTooDeep));
  if (value.is_array()) {
    if (value.size() > kMaxListElements) return fail(std::string(kListTooLong));
    for (const auto& element : value) TRY(bounded_member(element, depth + 1));
  } else if (value.is_object()) {
    if (value.size() > kMaxObjectFields) return fail(std::string(kTooManyFields));
    for (const auto& [name, field] : value.get_ref<const json::object_t&>()) TRY(bounded_member(field, depth + 1));
  }
  return {};
}

// Both objects must hold `skipped`, whose values are not compared. With equal sizes, finding each
// key of `b` in `a` is enough to show that the key sets match.
bool same_but(const json& a, const json& b, const std::string& skipped) {
  if (!a.is_object() || !b.is_object() || a.size() != b.size() || !a.contains(skipped) || !b.contains(skipped)) {
    return false;
  }
  for (auto member = b.begin(); member != b.end(); ++member) {
    if (member.key() == skipped) continue;
    auto other = a.find(member.key());
    if (other == a.end() || !same_value(*other, *member)) return false;
  }
  return true;
}

// The same for lists: [1,2,3] and [1,9,3] match when index 1 is skipped. Positions count, so a
// moved element is a difference.
bool same_but(const json& a, const json& b, size_t skipped) {
  if (!a.is_array() || !b.is_array() || a.size() != b.size() || skipped >= a.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i != skipped && !same_value(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace detail

namespace {

bool is_integer(const json& value) { return value.is_number_integer(); }

// nlohmann stores an integer as signed or unsigned, so 5 can come in either kind. When the kinds
// differ, the sign is tested before the cast; without that, -1 would turn into
// 18446744073709551615 and equal it.
bool same_integer(const json& a, const json& b) {
  if (a.is_number_unsigned() == b.is_number_unsigned()) {
    return a.is_number_unsigned() ? a.get<std::uint64_t>() == b.get<std::uint64_t>()
                                  : a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  const json& unsigned_one = a.is_number_unsigned() ? a : b;
  const json& signed_one = a.is_number_unsigned() ? b : a;
  auto s = signed_one.get<std::int64_t>();
  return s >= 0 && static_cast<std::uint64_t>(s) == unsigned_one.get<std::uint64_t>();
}

// `seen` stays unset by the readers that do not watch the limits.
Result<json> parse_text(ConfigFormat format, std::string_view text, std::shared_ptr<const Syntax>* kept,
                        std::optional<detail::LimitsSeen>& seen) {
  switch (format) {
    case ConfigFormat::Json: return detail::parse_json(text, false, kept);
    case ConfigFormat::Jsonc: return detail::parse_json(text, true, kept);
    case ConfigFormat::Toml: return detail::parse_toml(text, kept, &seen.emplace());
    case ConfigFormat::Yaml: return detail::parse_yaml(text, kept, &seen.emplace());
  }
  return fail(std::string(detail::kNotObject));
}

Result<detail::Edited> edit_text(ConfigFormat format, std::string_view text, const Syntax* syntax,
                                 const json& before, const json& after) {
  switch (format) {
    case ConfigFormat::Json: return detail::edit_json(text, false, before, after, syntax);
    case ConfigFormat::Jsonc: return detail::edit_json(text, true, before, after, syntax);
    case ConfigFormat::Toml: return detail::edit_toml(text, before, after, syntax);
    case ConfigFormat::Yaml: return detail::edit_yaml(text, before, after, syntax);
  }
  return fail(std::string(detail::kNotObject));
}

}  // namespace

// Integers go first because signed and unsigned ones have different types, which the type test
// below would call unequal.
bool same_value(const json& a, const json& b) {
  if (is_integer(a) && is_integer(b)) return same_integer(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Objects keep their keys sorted, so walking both side by side pairs equal keys whatever
      // order they were written in.
      auto left = a.begin();
      auto right = b.begin();
      for (; left != a.end(); ++left, ++right) {
        if (left.key() != right.key() || !same_value(*left, *right)) return false;
      }
      return true;
    }
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!same_value(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::number_float: return a.get<double>() == b.get<double>();
    default: return a == b;
  }
}

namespace {

Result<json> parse_keeping(ConfigFormat format, std::string_view text, std::shared_ptr<const Syntax>* kept) {
  // Blank text reaches no reader, so no syntax is kept for it.
  if (detail::is_blank(text)) return json::object();
  std::optional<detail::LimitsSeen> seen;
  json document = TRY(parse_text(format, text, kept, seen));
  if (!document.is_object()) return fail(std::string(detail::kNotObject));
  // The walk over the whole document is spared only when the reader watched the limits and saw
  // none exceeded. The JSON readers leave `seen` unset, so their documents are always walked.
  if (!seen || seen->exceeded()) TRY(detail::bounded(document, 0));
  return document;
}

}  // namespace

Result<json> parse(ConfigFormat format, std::string_view text) { return parse_keeping(format, text, nullptr); }

Result<json> parse(ConfigFormat format, std::string_view text, std::shared_ptr<const Syntax>& syntax) {
  std::shared_ptr<const Syntax> kept;
  json document = TRY(parse_keeping(format, text, &kept));
  // Assigned only on success; after a failure the caller's `syntax` is as it was.
  syntax = std::move(kept);
  return document;
}

Result<std::string> edit(ConfigFormat format, std::string_view text, const json& before, const json& after) {
  return edit(format, text, nullptr, before, after);
}

Result<std::string> edit(ConfigFormat format, std::string_view text, std::shared_ptr<const Syntax> syntax,
                         const json& before, const json& after) {
  // Tested before any text is written, because a document beyond the limits could not be read back
  // through `parse`.
  TRY(detail::bounded(after, 0));
  if (!before.is_object() || !after.is_object()) return fail(std::string(detail::kNotObject));
  detail::Edited edited = TRY(edit_text(format, text, syntax.get(), before, after));
  if (edited.verified) return std::move(edited.text);
  // The read back below needs as much memory again: the tree goes first.
  syntax.reset();
  json read_back = TRY(parse(format, edited.text));
  // `same_value` rather than `==`, so that an integer written back as a float, 1 as 1.0, is
  // caught.
  if (!same_value(read_back, after)) {
    return fail("Could not preserve configuration semantics; no file was changed");
  }
  return std::move(edited.text);
}

}  // namespace corvandel::connections::codec
