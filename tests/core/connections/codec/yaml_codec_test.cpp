/*
 * Checks how the codec reads YAML into JSON and how it writes a changed JSON value back into the
 * text. Reading cases go through parsed, which gives either compact JSON or the error message, so
 * good and bad input share a table. Editing cases give edited a text and a lambda that changes the
 * document, then compare the whole resulting text.
 */
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connections/codec/codec.h"
#include "tests/core/connections/codec/codec_test_support.h"

namespace corvandel::connections::codec {
namespace {

using nlohmann::json;
using testing::edited;
using testing::parsed;

// Expected when the text cannot be read as one document without doubt: syntax errors, repeated
// keys, a second document, an unknown or self-containing alias.
constexpr const char* kInvalidYaml = "Invalid or duplicate YAML configuration; repair it in the provider";
// Expected for YAML that has no JSON form here: infinities, NaN, binary and custom tags, list
// keys, and aliases that expand too far.
constexpr const char* kUnsupported = "Unsupported YAML configuration shape";

TEST(YamlCodec, ReadsScalarsByTheCoreSchemaAndRefusesDuplicates) {
  struct Case {
    const char* text;
    std::string expected;
  };
  // Core schema booleans are spellings of true and false, so yes and on stay strings. 0o17 is
  // 1*8+7 = 15. A tag overrides the look of a value: !!str and a bare ! make 12 a string. Keys are
  // compared after unquoting, so 'a' and a collide. The last case is 2^64, one more than an
  // unsigned 64-bit integer holds, and becomes a floating-point value.
  const Case cases[] = {
      {"a: yes\nb: on\nc: 0o17\nd: 0x1F\ne: 1e3\nf: ~\ng: '1'\nh: -12\ni: +7\nj: .5\nk: True\nl:\n",
       R"({"a":"yes","b":"on","c":15,"d":31,"e":1000.0,"f":null,"g":"1","h":-12,"i":7,"j":0.5,"k":true,"l":null})"},
      {"a: !!str 12\nb: !!int \"12\"\nc: ! 12\nd: |\n  two\n  lines\n", R"({"a":"12","b":12,"c":"12","d":"two\nlines\n"})"},
      {"a: &x {k: 1}\nb: *x\n", R"({"a":{"k":1},"b":{"k":1}})"},
      {"a: 1\na: 2\n", kInvalidYaml},
      {"'a': 1\na: 2\n", kInvalidYaml},
      {"x: {k: 1, \"k\": 2}\n", kInvalidYaml},
      {"a: 1\n---\nb: 2\n", kInvalidYaml},
      {"a: [1\n", kInvalidYaml},
      {"a: *nothing\n", kInvalidYaml},
      {"a: &x [1, *x]\n", kInvalidYaml},
      {"a: .inf\n", kUnsupported},
      {"a: .nan\n", kUnsupported},
      {"a: !!binary aGk=\n", kUnsupported},
      {"a: !custom x\n", kUnsupported},
      {"? [a]\n: 1\n", kUnsupported},
      {"- a\n", "Configuration must be an object"},
      {"# nothing but a comment\n", "Configuration must be an object"},
      {"plain\n", "Configuration must be an object"},
      {"big: 18446744073709551616\n", R"({"big":1.8446744073709552e+19})"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(ConfigFormat::Yaml, c.text), c.expected) << c.text;
  // A mapping of many keys is checked through a set once it has a few:
  // a repeat is found early, at that point and late, under any quoting.
  auto keys_then = [](int count, const std::string& last) {
    // keys_then(16, "k0") writes k0 to k15 and then a seventeenth line that repeats k0.
    std::string text;
    for (int i = 0; i < count; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    return text + last + ": x\n";
  };
  const std::pair<int, const char*> repeats[] = {{16, "k0"}, {17, "k16"}, {40, "'k2'"}, {40, "\"k39\""}};
  for (const auto& [count, last] : repeats) {
    EXPECT_EQ(parsed(ConfigFormat::Yaml, keys_then(count, last)), kInvalidYaml) << count << " " << last;
  }
  // The counterpart without a repeat: 40 keys plus k40 must give 41 members.
  EXPECT_EQ(json::parse(parsed(ConfigFormat::Yaml, keys_then(40, "k40"))).size(), 41u);
  // Aliases repeat values: a chain of them nests, and a fan of them grows,
  // without the text growing with it.
  std::string chain = "a0: &a0 [0]\n";
  // Each line wraps the previous one in a list, so a59 stands for 60 nested lists although its own
  // line shows one.
  for (int i = 1; i < 60; ++i) chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
  EXPECT_EQ(parsed(ConfigFormat::Yaml, chain), "Configuration nesting exceeds the supported limit");
  std::string fan = "l0: &l0 [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]\n";
  // Each line lists the previous one ten times: l0 holds 10 values, l1 100 and l11 10^12, from
  // under a kilobyte of text. The nesting is just 12 lists, so a depth limit alone would not stop
  // it.
  for (int i = 1; i < 12; ++i) {
    std::string previous = "*l" + std::to_string(i - 1);
    fan += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + previous;
    for (int j = 1; j < 10; ++j) fan += ", " + previous;
    fan += "]\n";
  }
  EXPECT_EQ(parsed(ConfigFormat::Yaml, fan), kUnsupported);

  // 2^64-1 is the largest unsigned 64-bit value. The JSON library stores signed and unsigned
  // integers as different types, which printed text cannot tell apart, so the types are asked for
  // directly.
  auto document = parse(ConfigFormat::Yaml, "u: 18446744073709551615\ni: -1\n");
  ASSERT_TRUE(document) << document.error().message();
  EXPECT_TRUE((*document)["u"].is_number_unsigned());
  EXPECT_FALSE((*document)["i"].is_number_unsigned());
}

// The details matter to the cases below: list items level with their key, a comment above docs,
// and one behind a value.
constexpr const char* kGooseYaml = R"(# Goose configuration
GOOSE_PROVIDER: openai
GOOSE_MODEL: gpt-4o
extensions:
  developer:
    bundled: true
    enabled: true
    name: developer
    timeout: 300
    type: builtin
  # the team's docs
  docs:
    args:
    - -y
    - docs-mcp
    cmd: npx
    enabled: true  # on by default
    envs:
      DOCS_TOKEN: ${DOCS_TOKEN}
    name: docs
    timeout: 300
    type: stdio
)";

TEST(YamlCodec, EditsGooseExtensionsAndKeepsEveryOtherByte) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"new extension",
       [](json& d) {
         d["extensions"]["search"] = {{"enabled", true}, {"name", "search"}, {"timeout", 300},
                                      {"type", "streamable_http"}, {"uri", "https://search.example/mcp"}};
       },
       std::string(kGooseYaml) + R"(  search:
    enabled: true
    name: search
    timeout: 300
    type: streamable_http
    uri: "https://search.example/mcp"
)"},
      {"extension removed", [](json& d) { d["extensions"].erase("developer"); },
       R"(# Goose configuration
GOOSE_PROVIDER: openai
GOOSE_MODEL: gpt-4o
extensions:
  # the team's docs
  docs:
    args:
    - -y
    - docs-mcp
    cmd: npx
    enabled: true  # on by default
    envs:
      DOCS_TOKEN: ${DOCS_TOKEN}
    name: docs
    timeout: 300
    type: stdio
)"},
      {"fields replaced, set before removed",
       [](json& d) {
         // The new value of enabled leaves the comment behind it in place. The args list is
         // rewritten as a whole in the codec's own style, so its items move two columns in and the
         // unchanged -y gains quotes. Erasing envs takes its nested line along.
         d["extensions"]["docs"]["enabled"] = false;
         d["extensions"]["docs"]["args"] = {"-y", "docs-mcp@2"};
         d["extensions"]["docs"].erase("envs");
       },
       R"(# Goose configuration
GOOSE_PROVIDER: openai
GOOSE_MODEL: gpt-4o
extensions:
  developer:
    bundled: true
    enabled: true
    name: developer
    timeout: 300
    type: builtin
  # the team's docs
  docs:
    args:
      - "-y"
      - docs-mcp@2
    cmd: npx
    enabled: false  # on by default
    name: docs
    timeout: 300
    type: stdio
)"},
      {"scalar becomes a block and a block a scalar",
       [](json& d) {
         d["GOOSE_MODEL"] = {{"name", "gpt-4o"}, {"temperature", 0.5}};
         d["extensions"]["docs"]["envs"] = "none";
       },
       R"(# Goose configuration
GOOSE_PROVIDER: openai
GOOSE_MODEL:
  name: gpt-4o
  temperature: 0.5
extensions:
  developer:
    bundled: true
    enabled: true
    name: developer
    timeout: 300
    type: builtin
  # the team's docs
  docs:
    args:
    - -y
    - docs-mcp
    cmd: npx
    enabled: true  # on by default
    envs: none
    name: docs
    timeout: 300
    type: stdio
)"},
  };
  for (const auto& c : cases) EXPECT_EQ(edited(ConfigFormat::Yaml, kGooseYaml, c.change), c.expected) << c.name;
  // An edit without a change must give back the same bytes.
  EXPECT_EQ(edited(ConfigFormat::Yaml, kGooseYaml, [](json&) {}), kGooseYaml);
}

TEST(YamlCodec, QuotesStringsAnyReaderWouldTakeForAnotherType) {
  // This codec itself reads yes or on as strings, but YAML 1.1 readers take them for booleans,
  // 1:20 for a base-60 number and << for a merge key. Quoting keeps the value a string for them
  // too.
  const char* risky[] = {"yes", "No", "on", "OFF", "y", "n", "true", "null", "~", "", "1.0", "0x10", "0o17", "1_000",
                         "2024-01-01", "1:20", ".inf", "-y", "#x", "a: b", "a #b", "[x]", "{x}", "*x", "&x", "!x",
                         "|", ">", "'q'", "\"q\"", "%x", "@x", "`x`", " lead", "trail ", "two\nlines", "<<", "="};
  for (const char* text : risky) {
    std::string out = edited(ConfigFormat::Yaml, "a: 1\n", [&](json& d) { d["v"] = text; });
    auto document = parse(ConfigFormat::Yaml, out);
    ASSERT_TRUE(document) << out;
    EXPECT_EQ((*document)["v"], json(text)) << out;
    // The prefix is 8 bytes long, so index 8 is the first byte of the value. Even the text with a
    // line break must start with a quote, not as a block.
    EXPECT_EQ(out.substr(0, 8), "a: 1\nv: ");
    EXPECT_EQ(out[8], '"') << out;
  }
  for (const char* text : {"npx", "docs-mcp", "/usr/bin/env", "streamable_http", "Bearer token", "a.b@1.2"}) {
    EXPECT_EQ(edited(ConfigFormat::Yaml, "a: 1\n", [&](json& d) { d["v"] = text; }), std::string("a: 1\nv: ") + text + "\n");
  }
}

TEST(YamlCodec, EditsFlowMappingsBlankFilesAndCrlfInTheirOwnForm) {
  struct Case {
    const char* text;
    std::function<void(json&)> change;
    std::string expected;
  };
  // Inserts and removals keep the flow form, down to {} when no key is left. New lines copy the
  // file's CRLF, and a last line without a break gets one first. In the case with a byte order
  // mark and two-byte letters the edit lies behind them, so positions must be counted in bytes or
  // the cut lands too early.
  const Case cases[] = {
      {"envs: {A: \"1\", B: \"2\"}\n", [](json& d) { d["envs"].erase("B"); d["envs"]["C"] = "3"; },
       "envs: {A: \"1\", C: \"3\"}\n"},
      {"envs: {A: \"1\", B: \"2\"}\n", [](json& d) { d["envs"].erase("A"); }, "envs: {B: \"2\"}\n"},
      {"envs: {A: \"1\"}\n", [](json& d) { d["envs"].erase("A"); }, "envs: {}\n"},
      {"envs: {}\n", [](json& d) { d["envs"]["A"] = {1, 2}; }, "envs: {A: [1, 2]}\n"},
      {"{a: 1}\n", [](json& d) { d["b"] = {{"c", true}}; }, "{a: 1, b: {c: true}}\n"},
      {"", [](json& d) { d["extensions"] = {{"x", {{"cmd", "x"}, {"args", {"-y"}}}}}; },
       "extensions:\n  x:\n    args:\n      - \"-y\"\n    cmd: x\n"},
      {"a: 1\r\nb:\r\n  c: 2\r\n", [](json& d) { d["b"]["d"] = {{"e", 1}}; }, "a: 1\r\nb:\r\n  c: 2\r\n  d:\r\n    e: 1\r\n"},
      {"a: 1", [](json& d) { d["b"] = 2; }, "a: 1\nb: 2\n"},
      {"a:\n  b: 1\nc: 2\n", [](json& d) { d["a"] = json::object(); }, "a: {}\nc: 2\n"},
      {"# keep\na: 1\n", [](json& d) { d.erase("a"); }, "# keep\n{}\n"},
      {"a: |\n  text\nb: 1\n", [](json& d) { d["a"] = "short"; }, "a: short\nb: 1\n"},
      {"a:\nb: 1\n", [](json& d) { d["a"] = "set"; }, "a: set\nb: 1\n"},
      {"\xEF\xBB\xBFname: \xC3\xA9t\xC3\xA9\nb: 1\n", [](json& d) { d["b"] = 2; },
       "\xEF\xBB\xBFname: \xC3\xA9t\xC3\xA9\nb: 2\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(edited(ConfigFormat::Yaml, c.text, c.change), c.expected) << c.text;
}

TEST(YamlCodec, EditRefusesFilesItCannotEdit) {
  struct Case {
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {"- a\n", "YAML configuration must be a mapping"},
      {"# c\n", "YAML document is unavailable"},
      {"a: [\n", "Could not edit YAML configuration"},
      {"a: &x {k: 1}\nb: *x\n", "Could not preserve configuration semantics; no file was changed"},
  };
  for (const auto& c : cases) {
    // The same before and after values go with each text. In the last case b is an alias of a, so
    // setting k to 2 in the anchor would change b as well, while the wanted result keeps b at 1;
    // the edit is refused.
    auto result = edit(ConfigFormat::Yaml, c.text, json{{"a", {{"k", 1}}}, {"b", {{"k", 1}}}},
                       json{{"a", {{"k", 2}}}, {"b", {{"k", 1}}}});
    EXPECT_EQ(result ? *result : result.error().message(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace corvandel::connections::codec
