/*
 * Runs a table of JSON lines through the quick string lookup and, where it answers, through the
 * full parse as well, comparing the strings found at three fixed paths. Each row also says whether
 * the quick lookup should answer at all. No answer does not always mean bad JSON: some rows are
 * valid but hold an escape, a repeated key or an exponent.
 */
#include "core/agents/adapters/records.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvandel::adapters::records {
namespace {

// The order matters: parsed_strings lists its results in the same sequence, so a path added or
// moved here must change there too.
const std::array<KeyPath, 3> kPaths = {KeyPath{"cwd"}, KeyPath{"payload", "id"}, KeyPath{"payload", "cwd"}};

// What the full parse finds at the three paths.
std::vector<std::optional<std::string_view>> parsed_strings(const nlohmann::json& record) {
  const std::string* cwd = string_member(record, "cwd");
  const nlohmann::json* payload = member(record, "payload");
  const std::string* id = payload != nullptr ? string_member(*payload, "id") : nullptr;
  const std::string* payload_cwd = payload != nullptr ? string_member(*payload, "cwd") : nullptr;
  // An absent string becomes nullopt, distinct from an empty one. The views borrow their text, so
  // the record must outlive the result.
  auto view = [](const std::string* text) { return text ? std::optional<std::string_view>(*text) : std::nullopt; };
  return {view(cwd), view(id), view(payload_cwd)};
}

// The quick answer, where it gives one, is the full parse's; lines the full
// parse refuses get none; the common shapes are answered.
TEST(QuickStrings, AgreesWithTheFullParse) {
  struct Case {
    std::string line;
    bool answered;
  };
  // Nesting is answered at 128 levels and not at 129. The NUL row passes its length, 13, because
  // the object is 12 bytes and a bare literal would end before the NUL.
  const std::vector<Case> cases = {
      {R"({"cwd":"/w","payload":{"id":"x","cwd":"/p"}})", true},
      {R"( {"a":[1,-2.5,0,true,false,null,{"b":"c\n\"q\""}],"cwd":"/w"} )", true},
      {R"({"cwd":5,"payload":[{"id":"x"}]})", true},
      {R"({"payload":"text","x":{"cwd":"/nested"}})", true},
      {R"(["cwd","/w"])", true},
      {"{\"cwd\":\"/w\u00e9\"}\r\n", true},
      {R"({"cwd":"/w\/x"})", false},
      {R"({"cwd":"\u002fw"})", false},
      {R"({"a":"\u00e9","cwd":"/w"})", false},
      {R"({"c\u0077d":"/w"})", false},
      {R"({"cwd":"/a","cwd":"/b"})", false},
      {R"({"x":{"k":1,"k":2},"cwd":"/w"})", false},
      {R"({"n":1e5,"cwd":"/w"})", false},
      {R"({"n":1e999,"cwd":"/w"})", false},
      {R"({"n":01,"cwd":"/w"})", false},
      {R"({"n":1.,"cwd":"/w"})", false},
      {R"({"n":-,"cwd":"/w"})", false},
      {R"({"cwd":"/w"} x)", false},
      {R"({"cwd":"/w",})", false},
      {R"({"cwd":"/w")", false},
      {"{\"cwd\":\"/w\tx\"}", false},
      {std::string("{\"cwd\":\"/w\"}\0", 13), false},
      {"{\"cwd\":\"/w\xff\"}", false},
      {std::string(128, '[') + std::string(128, ']'), true},
      {std::string(129, '[') + std::string(129, ']'), false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto quick = quick_strings(c.line, kPaths);
    EXPECT_EQ(quick.has_value(), c.answered) << c.line;
    if (!quick) continue;
    auto parsed = parse_line(c.line);
    ASSERT_TRUE(parsed) << c.line;
    EXPECT_EQ(*quick, parsed_strings(*parsed)) << c.line;
  }
}

}  // namespace
}  // namespace corvandel::adapters::records
