/*
 * Checks that nesting depth, list length and field count are bounded in all four dialects, on
 * reading and on editing. Small generators build texts of an exact size, so parse is tried right
 * at a limit and one past it. For edit the wanted documents are built directly, and it must refuse
 * them before it looks at the text.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connections/codec/codec.h"
#include "tests/core/connections/codec/codec_test_support.h"

namespace corvandel::connections::codec {
namespace {

using nlohmann::json;
using testing::parsed;

// These messages start at 41 levels, 4001 list elements and 2001 fields; 40, 4000 and 2000 do not
// bring them up.
constexpr const char* kTooDeep = "Configuration nesting exceeds the supported limit";
constexpr const char* kListTooLong = "Configuration list exceeds the supported limit";
constexpr const char* kTooManyFields = "Configuration has too many fields";

// Texts in each dialect's flow syntax.
std::string list_of(ConfigFormat format, int elements) {
  std::string items;
  for (int i = 0; i < elements; ++i) items += i ? ", 0" : "0";
  if (format == ConfigFormat::Toml) return "l = [" + items + "]\n";
  if (format == ConfigFormat::Yaml) return "l: [" + items + "]\n";
  return "{\"l\": [" + items + "]}";
}

std::string fields_of(ConfigFormat format, int fields) {
  // TOML and YAML roots have no braces, and their fields go one to a line; the JSON dialects get
  // one object on a single line.
  std::string text = format == ConfigFormat::Toml || format == ConfigFormat::Yaml ? "" : "{";
  for (int i = 0; i < fields; ++i) {
    std::string key = "k" + std::to_string(i);
    if (format == ConfigFormat::Toml) text += key + " = 0\n";
    else if (format == ConfigFormat::Yaml) text += key + ": 0\n";
    else text += (i ? ", \"" : "\"") + key + "\": 0";
  }
  return format == ConfigFormat::Toml || format == ConfigFormat::Yaml ? text : text + "}";
}

// The innermost value stands at `depth`.
std::string nested(ConfigFormat format, int depth) {
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) {
    // The root of a TOML or YAML file has no braces, so the first level opens without one and adds
    // no closing brace. Depth 2 gives a = {a = 1} in TOML and {"a": {"a": 1}} in JSON, which stand
    // for the same document.
    bool outermost = i == 0 && (format == ConfigFormat::Toml || format == ConfigFormat::Yaml);
    if (format == ConfigFormat::Toml) open += outermost ? "a = " : "{a = ";
    else if (format == ConfigFormat::Yaml) open += outermost ? "a: " : "{a: ";
    else open += "{\"a\": ";
    if (!outermost) close += "}";
  }
  std::string text = open + "1" + close;
  return format == ConfigFormat::Toml || format == ConfigFormat::Yaml ? text + "\n" : text;
}

json nested_document(int depth) {
  json value = 1;
  // Wraps from the inside out, so depth 2 gives {"a":{"a":1}}, the document that nested(format, 2)
  // describes.
  for (int i = 0; i < depth; ++i) value = json{{"a", value}};
  return value;
}

std::vector<ConfigFormat> formats() {
  return {ConfigFormat::Json, ConfigFormat::Jsonc, ConfigFormat::Toml, ConfigFormat::Yaml};
}

TEST(CodecLimits, ParseAcceptsTheLimitAndRefusesOneMore) {
  for (auto format : formats()) {
    SCOPED_TRACE(static_cast<int>(format));
    EXPECT_NE(parsed(format, list_of(format, 4000)), kListTooLong);
    EXPECT_EQ(parsed(format, list_of(format, 4001)), kListTooLong);
    EXPECT_NE(parsed(format, fields_of(format, 2000)), kTooManyFields);
    EXPECT_EQ(parsed(format, fields_of(format, 2001)), kTooManyFields);
    EXPECT_EQ(parsed(format, nested(format, 40)), nested_document(40).dump());
    EXPECT_EQ(parsed(format, nested(format, 41)), kTooDeep);
    // toml++ stops such nesting itself, as a syntax error.
    if (format != ConfigFormat::Toml) {
      // Far deeper input must meet the same refusal and not exhaust the stack.
      EXPECT_EQ(parsed(format, nested(format, 5000)), kTooDeep);
    }
  }
}

TEST(CodecLimits, EditChecksTheWantedDocumentFirst) {
  json long_list = json{{"l", json::array()}};
  for (int i = 0; i < 4001; ++i) long_list["l"].push_back(0);
  json many_fields = json::object();
  for (int i = 0; i < 2001; ++i) many_fields["k" + std::to_string(i)] = 0;
  struct Case {
    json after;
    const char* expected;
  };
  const Case cases[] = {
      {nested_document(41), kTooDeep},
      {long_list, kListTooLong},
      {many_fields, kTooManyFields},
  };
  for (auto format : {ConfigFormat::Json, ConfigFormat::Jsonc, ConfigFormat::Toml, ConfigFormat::Yaml}) {
    for (const auto& c : cases) {
      // Text no dialect can read: the limits come before any reading.
      auto result = edit(format, "{[", json::object(), c.after);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.expected);
    }
  }
  // Depth 40 passes here as it does in parse, so the limit itself is still allowed.
  auto deep = edit(ConfigFormat::Json, "{}", json::object(), nested_document(40));
  EXPECT_TRUE(deep) << deep.error().message();
}

}  // namespace
}  // namespace corvandel::connections::codec
