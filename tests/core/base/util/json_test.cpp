/*
 * Checks the strict and lenient JSON parsers, the quick value reader, the typed field reader and
 * the compact writer against tables of texts and expected outcomes. Parse and field failures are
 * folded into strings, so one table can hold successes and error messages side by side. The field
 * tests parse a text, open an ObjectReader on the result, read fields by name and then ask whether
 * unknown keys remain, in that order, because reading a name is what makes it known. Two shared
 * lists of readable and refused texts hold the parser and the quick reader to nlohmann's
 * behaviour.
 */
#include "core/base/util/json.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json_quick.h"
#include "core/base/util/json_read.h"
#include "core/base/util/json_repeats.h"

namespace corvandel::util {
namespace {

using nlohmann::json;

// Success gives "ok" and drops the parsed value, so a test that cares about the value must call
// parse_strict itself.
std::string error_text(std::string_view text, JsonParseOptions options = {}) {
  auto parsed = parse_strict(text, options);
  return parsed ? "ok" : parsed.error().full_message();
}

TEST(Json, ParseStrictRefusesDuplicateKeysAtAnyDepth) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Names are compared within one object, not along the path. In the third row `c` repeats with
  // values of different types, and the name alone is enough to refuse it.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":{"a":1,"b":2,"a":3}})", "duplicate field `a`"},
      {R"([{"a":1},{"b":{"c":[],"c":null}}])", "duplicate field `c`"},
      {R"({"a":{"a":1},"b":{"a":2}})", "ok"},  // same name in different objects
      {R"([{"a":1},{"a":2}])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.text), c.expected) << c.text;
}

TEST(Json, LaterDuplicateWinsOnlyWhereAsked) {
  auto outcome = [](const Result<nlohmann::json>& parsed) { return parsed ? parsed->dump() : parsed.error().message(); };
  // The path names one object, the value of `repos` inside the value of `q`, and its direct
  // members alone may repeat. `q.repos.x` lies one key too deep, an array between `q` and `repos`
  // breaks the path, and a repeated `q` inside `q` is not at the path either.
  const std::vector<std::string> repos = {"q", "repos"};
  struct Case {
    std::string text;
    std::string at_path;
    std::string everywhere;
  };
  const Case cases[] = {
      {R"({"q":{"repos":{"a":1,"a":2}}})", R"({"q":{"repos":{"a":2}}})", R"({"q":{"repos":{"a":2}}})"},
      {R"({"q":{"repos":{"x":{"a":1,"a":2}}}})", "duplicate field `a`", R"({"q":{"repos":{"x":{"a":2}}}})"},
      {R"({"q":{"other":{"a":1,"a":2}}})", "duplicate field `a`", R"({"q":{"other":{"a":2}}})"},
      {R"({"q":[{"repos":{"a":1,"a":2}}]})", "duplicate field `a`", R"({"q":[{"repos":{"a":2}}]})"},
      {R"({"q":{"q":1,"q":2}})", "duplicate field `q`", R"({"q":{"q":2}})"},
  };
  for (const Case& c : cases) {
    // A prefix match lets an error message go on after the field name. For a successful parse it
    // is as strict as equality, because the expected text ends with the brace that closes the
    // outer object.
    EXPECT_TRUE(outcome(parse_strict_later_wins_at(c.text, repos)).starts_with(c.at_path)) << c.text;
    EXPECT_TRUE(outcome(parse_later_wins(c.text)).starts_with(c.everywhere)) << c.text;
  }
  // Leniency about duplicates does not lift the depth limit: 129 open brackets are refused here
  // with the same message as in strict mode.
  EXPECT_EQ(outcome(parse_later_wins(std::string(129, '[') + std::string(129, ']'))), "nesting deeper than 128 levels");
}

TEST(Json, ParseStrictRefusesTrailingTextAndBadSyntaxWithPosition) {
  for (const char* text : {R"({"a":1} x)", R"({"a":1}{})", "", R"({"a":1,})", "[1,2", "\"\xff\""}) {
    std::string message = error_text(text);
    EXPECT_NE(message, "ok") << text;
    // The exceptions of nlohmann start their text with a bracketed tag. A message that reaches the
    // user must have lost it, whichever way the text was malformed.
    EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
  }
  // The stray `x` follows a line feed, so the position has to be counted in lines and not merely
  // in bytes from the start.
  EXPECT_NE(error_text("{\n\"a\":1 x}").find("line 2"), std::string::npos) << error_text("{\n\"a\":1 x}");
  EXPECT_EQ(error_text(" {\"a\":1}\n\t "), "ok");
}

TEST(Json, ParseStrictRefusesANulByteAnywhere) {
  using namespace std::string_literals;
  struct Case {
    // A std::string built with the `s` suffix, since a plain C string would end at the NUL and the
    // bytes after it would never reach the parser.
    std::string text;
    JsonParseOptions options;
    std::size_t at;  // the byte named, from 1
  };
  // The object `{"a":1}` takes seven bytes, so a NUL right after it is byte 8, and one more space
  // makes it byte 9. In the last row the comment text runs to byte 15 and the NUL is byte 16:
  // skipping comments must not skip the check.
  const Case cases[] = {
      {"{\"a\":1}\0garbage{{{"s, {}, 8},
      {"{\"a\":1}\0"s, {}, 8},
      {"{\"a\":1} \0 "s, {}, 9},
      {"\0{\"a\":1}"s, {}, 1},
      {"[1,\0 2]"s, {}, 4},
      {"\"a\0b\""s, {}, 3},
      {"{\"a\":1} // note\0{{"s, {.ignore_comments = true}, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(c.text, c.options),
              fmt::format("syntax error at byte {}: a NUL byte, which JSON text cannot hold", c.at))
        << c.text;
    // The lenient parser is called without options, so the row with a comment would be refused
    // here even without its NUL.
    EXPECT_FALSE(parse_later_wins(c.text)) << c.text;
  }
  EXPECT_EQ(parse_strict(R"({"a":"\u0000"})")->at("a"), "\0"s) << "an escaped NUL is text like any other";
}

TEST(Json, ParseStrictRefusesDeepNesting) {
  // Gives brackets that match, so the texts are well formed and depth is the sole ground for
  // refusing them.
  auto nested = [](int depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); };
  EXPECT_EQ(error_text(nested(128, '[', ']')), "ok");
  EXPECT_EQ(error_text(nested(129, '[', ']')), "nesting deeper than 128 levels");
  // A million levels must end in the same plain message as 129, which a parser that used a stack
  // frame for each level before checking could fail to reach.
  EXPECT_EQ(error_text(nested(1'000'000, '[', ']')), "nesting deeper than 128 levels");
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  // Objects count towards the limit as arrays do. The innermost value 1 and the 129 closing braces
  // complete the text, so it cannot fail for bad syntax instead.
  objects += "1" + std::string(129, '}');
  EXPECT_EQ(error_text(objects), "nesting deeper than 128 levels");
}

TEST(Json, CommentsOnlyWhenAsked) {
  const char* text = "{/* note */ \"a\": 1 // trailing\n}";
  EXPECT_NE(error_text(text), "ok");
  auto parsed = parse_strict(text, {.ignore_comments = true});
  ASSERT_TRUE(parsed) << parsed.error().full_message();
  EXPECT_EQ((*parsed)["a"], 1);
  // Turning comments on leaves the duplicate check in place, even when the comment stands between
  // the two equal names.
  EXPECT_EQ(error_text(R"({"a":1, /* c */ "a":2})", {.ignore_comments = true}), "duplicate field `a`");
}

// Equal values of the same types throughout (an unsigned 5 equals a signed
// 5 for nlohmann, but writes differ in how they read back).
bool same_typed(const json& a, const json& b) {
  // The equality test has to come first. Once it has passed, both objects hold the same keys and
  // both arrays have the same length, so `b.at` cannot throw and `b[i]` stays in range in the
  // loops below.
  if (a != b || a.type() != b.type()) return false;
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!same_typed(it.value(), b.at(it.key()))) return false;
    }
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_typed(a[i], b[i])) return false;
    }
  }
  return true;
}

// Documents every reader here must take, and texts each must refuse.
const std::string kReadable[] = {
    R"({"name":"Task","agent":"codex","files":["a.cpp","b/c.md"],"skills":[],"n":{}})",
    " \t\r\n[ 1 , -2 , 0 , -0 , true , false , null , { } , [ ] ] \n",
    R"("quote \" backslash \\ slash \/ \b\f\n\r\t")",
    R"("\u00e9\ud83d\ude00 and \u0041")",
    "\"\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf\"",
    "\"a long run of plain text, longer than a word, then \xc3\xa9 and \\\"end\\\"\"",
    "[999999999999999999,-999999999999999999,18446744073709551615,-9223372036854775808]",
    "[18446744073709551616,-9223372036854775809,1.5,-0.0,1e3,2E-2,0.1e+2]",
    std::string(100, '[') + std::string(100, ']'),
    R"({"z":1,"a":{"y":[{"x":"v"}]},"m":""})",
};
// Many entries sit one step outside a form that kReadable holds: `01` beside `0`, `1e` beside
// `1e3`, and UTF-8 sequences that are overlong, encode a surrogate or pass U+10FFFF beside the
// nearest valid ones. The last entry is refused because comments are off unless asked for.
const std::string kRefused[] = {
    "01", "-", "-01", "1.", "1e", ".5", "+1", "tru", "nul", "[1,]", "[1 2]", R"({"a" 1})", R"({"a":1,})",
    R"({a:1})", "\"\x01\"", "\"tab\there\"", R"("\x")", R"("\u12")", "\"\xc0\x80\"", "\"\xc1\xbf\"",
    "\"\xe0\x9f\xbf\"", "\"\xed\xa0\x80\"", "\"\xf0\x8f\xbf\xbf\"", "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\"",
    "\"\x80\"", "\"\xc3\"", "\"unterminated", "[\"a\"", "{", "[]]", "true false", "/* c */ 1",
};

// Plain documents take a quicker road than nlohmann's; what they read, and
// how a near miss fails, must not change.
TEST(Json, ParseStrictReadsAndRefusesAsNlohmannDoes) {
  for (const std::string& text : kReadable) {
    auto parsed = parse_strict(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().full_message();
    // Plain equality would let an integer pass for a float of the same value, so the types are
    // compared at each level too.
    EXPECT_TRUE(same_typed(*parsed, json::parse(text))) << text;
  }
  for (const std::string& text : kRefused) {
    std::string expected;
    try {
      // Keeps the list honest: if nlohmann accepted an entry, the test would fail here instead of
      // comparing against an empty expectation.
      const json unexpected = json::parse(text);
      ADD_FAILURE() << "nlohmann reads " << text << " as " << unexpected.dump();
    } catch (const json::parse_error& e) {
      // The first "] " in the exception's text closes its tag, and the message starts two
      // characters later. Brackets further on, as in a message about `[1,]`, are not reached
      // because find returns the first match.
      expected = std::string(e.what()).substr(std::string(e.what()).find("] ") + 2);
    }
    EXPECT_EQ(error_text(text), expected) << text;
  }
}

// Passing a value over takes what the parser takes and refuses what it
// refuses, fractions and escapes included, and leaves the reader after it.
TEST(Json, SkippingAValueTakesTheParsersForms) {
  for (const std::string& text : kReadable) {
    json_quick::Reader reader(text);
    // Both halves are needed. skip_value says that one value was well formed, at_end that nothing
    // but the value was there.
    EXPECT_TRUE(reader.skip_value() && reader.at_end()) << text;
  }
  for (const std::string& text : kRefused) {
    json_quick::Reader reader(text);
    // A text such as `[]]` or `true false` starts with a complete value, so at_end is what must
    // refuse it if skip_value succeeds.
    EXPECT_FALSE(reader.skip_value() && reader.at_end()) << text;
  }
  json_quick::Reader reader(R"({"skip":[1.5e-3,{"\u00e9":"x"}],"keep":"v"})");
  std::string kept;
  // The callback has to consume the value of the key it is given. If skip_value stopped early
  // inside `1.5e-3` or the escaped key, the reader would not stand at `"keep"` next and `kept`
  // would stay empty.
  EXPECT_TRUE(reader.read_members([&](const std::string& key) {
    return key == "keep" ? reader.read_text(kept) : reader.skip_value();
  }));
  EXPECT_EQ(kept, "v");
}

// Reads {"v": <text>} as T; gives the value or the error's full text.
template <class T>
std::string read_field(const std::string& text) {
  // The text goes in as raw JSON, so a string value must bring its own quotes: `"5"` with quotes
  // tests a string, `5` without them a number.
  auto doc = parse_strict("{\"v\":" + text + "}");
  if (!doc) return "parse: " + doc.error().full_message();
  // The document built above is an object whenever it parses, so opening it cannot fail on its
  // type and the result is used unchecked.
  auto reader = ObjectReader::open(*doc, "struct Test");
  auto value = reader->required<T>("v");
  if (!value) return value.error().full_message();
  return fmt::format("{}", *value);
}

TEST(Json, IntegerWidthsAreCheckedExactly) {
  struct Case {
    std::function<std::string(const std::string&)> read;
    std::string text;
    std::string expected;
  };
  // The form of the literal decides its type before its range is looked at. `1.0` and `1e2` are
  // floating point although they are whole, and 18446744073709551616, one more than a u64 holds,
  // becomes a double and so fails as an invalid type. 65536 is still an integer and fails for u16
  // as an invalid value. The reverse is allowed: a double accepts the integer `2`.
  const Case cases[] = {
      {read_field<std::uint16_t>, "65535", "65535"},
      {read_field<std::uint16_t>, "65536", "field `v`: invalid value: integer `65536`, expected u16"},
      {read_field<std::uint16_t>, "-1", "field `v`: invalid value: integer `-1`, expected u16"},
      {read_field<std::uint16_t>, "1.0", "field `v`: invalid type: floating point `1.0`, expected u16"},
      {read_field<std::uint16_t>, "1e2", "field `v`: invalid type: floating point `100.0`, expected u16"},
      {read_field<std::uint16_t>, "\"5\"", "field `v`: invalid type: string \"5\", expected u16"},
      {read_field<std::uint16_t>, "true", "field `v`: invalid type: boolean `true`, expected u16"},
      {read_field<std::uint32_t>, "4294967295", "4294967295"},
      {read_field<std::uint32_t>, "4294967296", "field `v`: invalid value: integer `4294967296`, expected u32"},
      {read_field<std::uint64_t>, "18446744073709551615", "18446744073709551615"},
      {read_field<std::uint64_t>, "18446744073709551616",
       "field `v`: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {read_field<std::uint64_t>, "-0", "0"},
      {read_field<std::int32_t>, "-2147483648", "-2147483648"},
      {read_field<std::int32_t>, "-2147483649", "field `v`: invalid value: integer `-2147483649`, expected i32"},
      {read_field<std::int32_t>, "2147483648", "field `v`: invalid value: integer `2147483648`, expected i32"},
      {read_field<std::int64_t>, "-9223372036854775808", "-9223372036854775808"},
      {read_field<std::int64_t>, "9223372036854775808",
       "field `v`: invalid value: integer `9223372036854775808`, expected i64"},
      {read_field<std::int64_t>, "null", "field `v`: invalid type: null, expected i64"},
      {read_field<double>, "2", "2"},
      {read_field<std::string>, "7", "field `v`: invalid type: integer `7`, expected a string"},
      {read_field<bool>, "[]", "field `v`: invalid type: sequence, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

TEST(Json, MissingIsToldFromNull) {
  struct Case {
    const char* text;
    const char* nullable;
    const char* optional;
    const char* required;
  };
  // The same key is read three ways. A nullable field tells a missing key from null, an optional
  // one treats both as none, and a required one refuses both with different messages.
  const Case cases[] = {
      {"{}", "missing", "none", "missing field `port`"},
      {R"({"port":null})", "null", "none", "field `port`: invalid type: null, expected u16"},
      {R"({"port":80})", "80", "80", "80"},
  };
  for (const auto& c : cases) {
    auto doc = *parse_strict(c.text);
    auto r = *ObjectReader::open(doc, "struct Server");
    auto nullable = *r.nullable<std::uint16_t>("port");
    // The two empty states are ruled out before value() is called, so it runs only when a number
    // is held.
    std::string shown = nullable.is_missing() ? "missing" : nullable.is_null() ? "null" : std::to_string(nullable.value());
    EXPECT_EQ(shown, c.nullable) << c.text;
    auto optional = *r.optional<std::uint16_t>("port");
    EXPECT_EQ(optional ? std::to_string(*optional) : "none", c.optional) << c.text;
    auto required = r.required<std::uint16_t>("port");
    EXPECT_EQ(required ? std::to_string(*required) : required.error().full_message(), c.required) << c.text;
  }
}

TEST(Json, UnknownKeysAreRefusedOrKeptAsTheRecordSays) {
  auto doc = *parse_strict(R"({"name":"a","port":1,"zz":true,"extra":0})");
  auto r = *ObjectReader::open(doc, "struct Server");
  ASSERT_TRUE(r.required<std::string>("name"));
  ASSERT_TRUE(r.optional<std::uint16_t>("port"));
  // Asking for a key that is absent still adds it to the known names, which is why `host` appears
  // in the expected list below.
  ASSERT_TRUE(r.optional<std::string>("host"));
  // Known names are listed in the order they were asked for. The key blamed is `extra` and not
  // `zz`, although `zz` comes first in the text, because nlohmann's json keeps its keys sorted.
  EXPECT_EQ(r.finish_deny_unknown().error().full_message(),
            "unknown field `extra`, expected one of `name`, `port`, `host`");
  EXPECT_EQ(r.unread_keys(), (std::vector<std::string>{"extra", "zz"}));

  auto small = *parse_strict(R"({"a":1,"b":2})");
  auto one = *ObjectReader::open(small, "struct One");
  ASSERT_TRUE(one.required<int>("a"));
  EXPECT_EQ(one.finish_deny_unknown().error().full_message(), "unknown field `b`, expected `a`");
  // The failed finish does not close the reader. Reading `b` afterwards makes it known, and the
  // same check then passes.
  ASSERT_TRUE(one.required<int>("b"));
  EXPECT_TRUE(one.finish_deny_unknown());

  auto none = *ObjectReader::open(small, "struct Empty");
  EXPECT_EQ(none.finish_deny_unknown().error().full_message(), "unknown field `a`, there are no fields");
}

struct Endpoint {
  std::string host;
  std::uint16_t port;
};

Result<Endpoint> read_endpoint(const json& value) {
  auto r = TRY(ObjectReader::open(value, "struct Endpoint"));
  // Each field read before the braces: a TRY that returns from inside a
  // braced initializer leaves the members built before it undestroyed.
  auto host = TRY(r.required<std::string>("host"));
  auto port = TRY(r.required<std::uint16_t>("port"));
  Endpoint out{std::move(host), port};
  // Must come after both reads, since a name not yet asked for would be reported as unknown.
  TRY(r.finish_deny_unknown());
  return out;
}

struct Config {
  Endpoint primary;
  std::vector<Endpoint> spares;
  std::vector<std::string> tags;
};

Result<Config> read_config(const json& value) {
  auto r = TRY(ObjectReader::open(value, "struct Config"));
  // Filled member by member, so no TRY stands inside a braced initializer. Keys of the outer
  // object that nobody reads are let through, as this function does not call finish_deny_unknown;
  // the endpoints inside it are still strict.
  Config out;
  out.primary = TRY(r.required("primary", read_endpoint));
  // A missing list becomes an empty one, while a list with a bad element still returns the error
  // through TRY.
  out.spares = TRY(r.optional("spares", array_of(read_endpoint))).value_or(std::vector<Endpoint>{});
  out.tags = TRY(r.required<std::vector<std::string>>("tags"));
  return out;
}

TEST(Json, NestedRecordsAndListsNameWhereTheyFailed) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Each level puts its own place in front of the error from below, so the message reads from the
  // outside in. A port of -2 in the second spare gives `spares`, then element 1, counted from 0,
  // then `port`.
  const Case cases[] = {
      {R"({"primary":{"host":"a","port":1},"spares":[{"host":"b","port":2}],"tags":["x"]})", "ok"},
      {R"({"primary":{"host":"a"},"tags":[]})", "field `primary`: missing field `port`"},
      {R"({"primary":{"host":"a","port":1,"x":0},"tags":[]})",
       "field `primary`: unknown field `x`, expected `host` or `port`"},
      {R"({"primary":{"host":"a","port":1},"spares":[{"host":"b","port":2},{"host":"c","port":-2}],"tags":[]})",
       "field `spares`: element 1: field `port`: invalid value: integer `-2`, expected u16"},
      {R"({"primary":{"host":"a","port":1},"tags":["x",3]})",
       "field `tags`: element 1: invalid type: integer `3`, expected a string"},
      {R"({"primary":[],"tags":[]})", "field `primary`: invalid type: sequence, expected struct Endpoint"},
      {R"("text")", "invalid type: string \"text\", expected struct Config"},
  };
  for (const auto& c : cases) {
    // The parse result is used unchecked, so each row must be valid JSON; only its shape may be
    // wrong.
    auto config = read_config(*parse_strict(c.text));
    EXPECT_EQ(config ? "ok" : config.error().full_message(), c.expected) << c.text;
  }
}

TEST(Json, CompactWritingKeepsDeclaredOrderAndUtf8) {
  // ordered_json keeps the order of insertion, which is what lets `zeta` come out before `alpha`.
  nlohmann::ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = {1, 2};
  record["mid"] = {{"y", nullptr}, {"b", "h\u00e9 \u2192 \"q\""}};
  EXPECT_EQ(to_compact(record), R"({"zeta":1,"alpha":[1,2],"mid":{"y":null,"b":"hé → \"q\""}})");

  // Each of the two invalid bytes becomes its own U+FFFD instead of making the writer throw. The
  // literal is split before `b` because `b` is a hex digit and would otherwise be read as part of
  // the escape.
  json broken = std::string("a\xff\xfe" "b");
  EXPECT_EQ(to_compact(broken), "\"a\xef\xbf\xbd\xef\xbf\xbd" "b\"");
  EXPECT_EQ(to_compact(json::parse(R"({"b":1,"a":2})")), R"({"a":2,"b":1})");
}

}  // namespace
}  // namespace corvandel::util
