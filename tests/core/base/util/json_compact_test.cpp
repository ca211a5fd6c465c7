#include "core/base/util/json_compact.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"

namespace corvandel::util {
namespace {

using nlohmann::json;

// What a yes must always mean: the strict parser takes the text and the
// compact writer gives it back unchanged.
void expect_yes_is_sound(const std::string& text) {
  if (!is_compact_json(text)) return;
  auto parsed = parse_strict(text);
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ(to_compact(*parsed), text);
}

TEST(JsonCompact, SaysYesToTheCompactWritersOwnTextAndNoToAnyOtherSpelling) {
  struct Case {
    std::string text;
    bool yes;
  };
  const std::vector<Case> cases = {
      // The writer's own forms.
      {R"({})", true},
      {R"([])", true},
      {R"({"":0,"a":{},"b":[true,false,null],"c":"x"})", true},
      {R"({"job":{"attempts":[{"n":1}],"checks":[],"id":"j1","pr":null}})", true},
      {R"("q\"b\\c\n\t\r\b\f\u0001\u001f")", true},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80/\x7f\"", true},
      {R"([0,-1,123456789012345678,-123456789012345678])", true},
      {R"([1.5,-0.25,1e+100,18446744073709551615])", true},
      {R"({"B":1,"a":2,"b":3})", true},
      // The same values spelt otherwise: white space, order, escapes.
      {R"( {})", false},
      {R"({} )", false},
      {R"({"a": 1})", false},
      {R"([1, 2])", false},
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a\u0062":1})", false},
      {R"({"a\n":1})", false},
      {R"("\u0041")", false},
      {R"("\/")", false},
      {R"("\u001F")", false},
      {R"("\u000a")", false},
      {R"("\u00e9")", false},
      {R"(-0)", false},
      {R"(01)", false},
      {R"(1.50)", false},
      {R"(1E5)", false},
      {R"(1e5)", false},
      {R"(+1)", false},
      {R"(1.)", false},
      // Not JSON at all, or not what the strict parser takes.
      {"", false},
      {R"({)", false},
      {R"([1,])", false},
      {R"({"a":1,})", false},
      {R"("abc)", false},
      {R"(tru)", false},
      {R"(truex)", false},
      {R"(nul)", false},
      {R"([1]])", false},
      {R"({"a"1})", false},
      {R"({a":1})", false},
      {R"({"a":1,b":2})", false},
      {"\"a\x01\"", false},
      {std::string("\"a\0b\"", 5), false},
      {"\"\xff\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"\"\xc0\xaf\"", false},
      {std::string(200, '[') + std::string(200, ']'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_compact_json(c.text), c.yes) << c.text;
    expect_yes_is_sound(c.text);
  }
}

// Texts near the writer's own, each a few random bytes away from one: a
// yes is always sound, and the writer's own texts are all taken.
TEST(JsonCompact, EveryYesAmongNearbyTextsIsWhatParsingAndWritingGiveBack) {
  const std::vector<json> values = {
      json::parse(R"({"job":{"id":"j-1","n":[1,-2,3.5,1e-7],"ok":true,"pr":null,"s":"a\"b\\c\nd"}})"),
      json::parse(R"([{"":""},{"a":[[],{}]},"\u0001\u00e9\u20ac",0,-0.0,12345678901234567890])"),
      json::parse(R"({"checks":[{"exit_code":0,"id":"c1"},{"exit_code":2,"id":"c2"}],"verified":false})"),
  };
  const std::string alphabet = "{}[]\":,\\/0123456789-+.eEabfnrtul \x01\x7f\xc3\xa9\xff";
  std::mt19937 random(20261216);
  int taken = 0;
  for (const json& value : values) {
    const std::string seed = to_compact(value);
    ASSERT_TRUE(is_compact_json(seed)) << seed;
    for (int round = 0; round < 20000; ++round) {
      std::string text = seed;
      const int edits = 1 + static_cast<int>(random() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = random() % text.size();
        const char byte = alphabet[random() % alphabet.size()];
        switch (random() % 3) {
          case 0: text[at] = byte; break;
          case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
          default: text.erase(at, 1);
        }
      }
      if (is_compact_json(text)) ++taken;
      expect_yes_is_sound(text);
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Some edits keep the writer's form (a digit for a digit): the check is
  // not a plain no.
  EXPECT_GT(taken, 0);
}

TEST(JsonCompact, StringsAreEscapedAsTheCompactWriterEscapesThem) {
  std::vector<std::string> texts;
  // Every ASCII byte at every place of two eight-byte blocks.
  for (int c = 0; c < 0x80; ++c) {
    for (std::size_t place = 0; place < 17; ++place) {
      texts.push_back(std::string(place, 'a') + static_cast<char>(c) + "tail of the text");
    }
  }
  texts.push_back("");
  texts.push_back("\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \"quoted\" back\\slash\n");
  texts.push_back(to_compact(json{{"a", "b\"c"}, {"n", 1}}));
  for (const std::string& text : texts) {
    std::string written;
    append_json_string(written, text);
    EXPECT_EQ(written, to_compact(json(text))) << text;
  }
}

}  // namespace
}  // namespace corvandel::util
