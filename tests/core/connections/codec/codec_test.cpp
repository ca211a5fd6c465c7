/*
 * Fixes what blank text means in the four dialects: it reads as an empty object, and a first edit
 * writes a fresh file in the dialect's own form. Since edited writes twice, each added entry is
 * also tried with the syntax kept from the read.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connections/codec/codec.h"
#include "tests/core/connections/codec/codec_test_support.h"

namespace corvandel::connections::codec {
namespace {

using nlohmann::json;
using testing::edited;
using testing::parsed;

TEST(Codec, BlankTextIsAnEmptyDocumentInEveryDialect) {
  for (auto format : {ConfigFormat::Json, ConfigFormat::Jsonc, ConfigFormat::Toml, ConfigFormat::Yaml}) {
    for (const char* blank : {"", " \n\t\r\n", "\xE3\x80\x80\n"}) {  // the last one: U+3000
      EXPECT_EQ(parsed(format, blank), "{}") << static_cast<int>(format);
    }
  }
}

TEST(Codec, EditingBlankTextStartsEachDialectAfresh) {
  auto add = [](json& d) { d["mcp"] = {{"x", {{"command", "x"}}}}; };
  struct Case {
    ConfigFormat format;
    std::string expected;
  };
  const Case cases[] = {
      {ConfigFormat::Json, "{\"mcp\": {\"x\": {\"command\": \"x\"}}}\n"},
      {ConfigFormat::Jsonc, "{\"mcp\": {\"x\": {\"command\": \"x\"}}}\n"},
      {ConfigFormat::Toml, "[mcp.x]\ncommand = \"x\"\n"},
      {ConfigFormat::Yaml, "mcp:\n  x:\n    command: x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(edited(c.format, "\n", add), c.expected) << static_cast<int>(c.format);
  // Nothing changes here, yet the blank text does not come back: the empty YAML document is
  // spelled out as {}.
  auto empty = edit(ConfigFormat::Yaml, "", json::object(), json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "{}\n");
}

}  // namespace
}  // namespace corvandel::connections::codec
