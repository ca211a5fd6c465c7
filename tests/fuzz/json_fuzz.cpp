// Strict JSON: any text is read or refused; what is read writes back to
// compact text that reads as the same value. The usage import's field
// picker is a strict reader written apart from nlohmann's, so it is the
// reference: on UTF-8 text both take and refuse the same texts (the picker
// lets a repeated key's later value count, as parse_later_wins does) and
// the fields it picks hold what the document holds.
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_repeats.h"
#include "core/base/util/text.h"
#include "core/spend/usage_analytics/log_lines.h"
#include "tests/fuzz/fuzz_targets.h"

namespace corvandel::fuzz {

namespace {

namespace picking = usage_analytics::import;

// "a", "b" and "a"."c".
constexpr std::array<picking::FieldSpec, 3> kPicked = {{{"a", -1}, {"b", -1}, {"c", 0}}};

picking::JsonKind kind_of(const nlohmann::json* value) {
  using Kind = picking::JsonKind;
  if (value == nullptr) return Kind::Missing;
  switch (value->type()) {
    case nlohmann::json::value_t::null: return Kind::Null;
    case nlohmann::json::value_t::boolean: return Kind::Bool;
    case nlohmann::json::value_t::string: return Kind::String;
    case nlohmann::json::value_t::number_unsigned: return Kind::Unsigned;
    case nlohmann::json::value_t::number_integer: return Kind::Negative;
    case nlohmann::json::value_t::number_float: return Kind::Float;
    case nlohmann::json::value_t::object: return Kind::Object;
    default: return Kind::Array;
  }
}

void require_same_field(const picking::PickedField& picked, const nlohmann::json* value) {
  require(picked.kind == kind_of(value), "the picker and the document agree on a field's kind");
  if (picked.kind == picking::JsonKind::String) {
    require(picked.text == value->get_ref<const std::string&>(), "the picker and the document agree on a text");
  }
  if (picked.kind == picking::JsonKind::Unsigned) {
    require(picked.number == value->get<std::uint64_t>(), "the picker and the document agree on a number");
  }
}

void compare_with_picker(std::string_view text) {
  // nlohmann passes over a leading byte order mark; the picker reads
  // lines that never start with one.
  if (!util::is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF")) return;
  picking::FieldPicker picker(kPicked);
  const bool picked = picker.parse(text);
  auto document = util::parse_later_wins(text);
  require(picked == document.has_value(), "the picker and parse_later_wins take the same texts");
  if (!document) return;
  const nlohmann::json* a = util::member(*document, "a");
  require_same_field(picker.field(0), a);
  require_same_field(picker.field(1), util::member(*document, "b"));
  require_same_field(picker.field(2), a != nullptr ? util::member(*a, "c") : nullptr);
}

}  // namespace

int json_fuzz_one(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool comments : {false, true}) {
    auto value = util::parse_strict(text, util::JsonParseOptions{comments});
    if (!value) continue;
    auto again = util::parse_strict(util::to_compact(*value));
    require(again.has_value(), "compact text of a parsed value parses");
    require(*again == *value, "compact text reads as the same value");
  }
  compare_with_picker(text);
  return 0;
}

}  // namespace corvandel::fuzz
