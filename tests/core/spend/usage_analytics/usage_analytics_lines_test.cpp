/*
 * Checks the reading side of log import: picking a few fields out of a JSON line, splitting a file
 * into lines, and trimming white space. For the field tests, pick() and from_document() reduce a
 * line to the same Picked value, one through FieldPicker and the other through a full nlohmann
 * parse, so the two readers can be compared with a single equality. Fixed cases pin the edge
 * rules, and seeded random edits of realistic lines then look for disagreement. The line reader
 * runs over real temporary files that share one buffer.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/base/util/fd.h"
#include "core/base/util/text.h"
#include "core/spend/usage_analytics/log_lines.h"
#include "tests/support/test_support.h"

namespace corvandel::usage_analytics::import {
namespace {

using corvandel::testing::TempDir;
using corvandel::testing::write_file;

// The enumerators serve as indexes into kFields and as parent numbers inside it, so both lists
// must keep the same order.
enum Field { kType, kMessage, kId, kUsage, kInput };
// Each entry holds a key and the index of the object it sits in, with -1 for the top level.
// input_tokens names kUsage, which names kMessage, so it is found only at
// message.usage.input_tokens.
constexpr FieldSpec kFields[] = {
    {"type", -1}, {"message", -1}, {"id", kMessage}, {"usage", kMessage}, {"input_tokens", kUsage},
};

// A default Picked stands for a refused line: not parsed, no values, message Missing. The tests
// write it as {} or Picked{}.
struct Picked {
  bool parsed = false;
  std::optional<std::string> type;
  std::optional<std::string> id;
  std::optional<std::uint64_t> input;
  JsonKind message = JsonKind::Missing;

  // Compares every member, so a field added here takes part in all the tests at once and has to be
  // filled by both pick() and from_document().
  bool operator==(const Picked&) const = default;
};

// Asks for the fields even when parse() fails. A refused line must therefore leave nothing
// readable in the picker, or the result would differ from Picked{}.
Picked pick(std::string_view line) {
  FieldPicker picker(kFields);
  Picked out;
  out.parsed = picker.parse(line);
  if (const std::string* type = picker.text(kType)) out.type = *type;
  if (const std::string* id = picker.text(kId)) out.id = *id;
  out.input = picker.count(kInput);
  out.message = picker.field(kMessage).kind;
  return out;
}

// The same fields as a parsed document holds them.
Picked from_document(const nlohmann::json& doc) {
  Picked out;
  out.parsed = true;
  // Valid JSON that is not an object, such as "assistant" or an array, still counts as parsed but
  // has no fields.
  if (!doc.is_object()) return out;
  // The document is const, and operator[] on a const nlohmann object must not be given an absent
  // key, so contains() comes first at each step.
  if (doc.contains("type") && doc["type"].is_string()) out.type = doc["type"].get<std::string>();
  if (!doc.contains("message")) return out;
  const auto& message = doc["message"];
  // is_number_integer() is also true for unsigned values, so the unsigned test has to come before
  // it: 5 gives Unsigned, -5 Negative and 5.0 Float.
  out.message = message.is_object() ? JsonKind::Object
                : message.is_array() ? JsonKind::Array
                : message.is_string() ? JsonKind::String
                : message.is_null()   ? JsonKind::Null
                : message.is_boolean() ? JsonKind::Bool
                : message.is_number_unsigned() ? JsonKind::Unsigned
                : message.is_number_integer()  ? JsonKind::Negative
                                               : JsonKind::Float;
  if (!message.is_object()) return out;
  if (message.contains("id") && message["id"].is_string()) out.id = message["id"].get<std::string>();
  // Only an unsigned integer becomes a count; 5.0, -5 and "5" leave input empty while the line
  // stays parsed.
  if (message.contains("usage") && message["usage"].is_object() && message["usage"].contains("input_tokens") &&
      message["usage"]["input_tokens"].is_number_unsigned()) {
    out.input = message["usage"]["input_tokens"].get<std::uint64_t>();
  }
  return out;
}

TEST(FieldPicker, ReadsLinesAsAStrictParserAndADocumentWould) {
  struct Case {
    std::string line;
    Picked expected;
  };
  // Expected values run in member order: parsed, type, id, input, message kind. When a second
  // message replaces the first, the earlier input count of 5 must vanish with it.
  // 18446744073709551615 is the largest 64-bit value; one more is no count, yet the line still
  // parses. Likewise 1e-400 is accepted while 1e400 refuses the whole line. The explicit length 21
  // keeps the NUL after the 20 characters of JSON.
  const Case cases[] = {
      {R"({"type":"assistant","message":{"id":"m1","usage":{"input_tokens":5}}})",
       {true, "assistant", "m1", 5, JsonKind::Object}},
      // The later of two keys counts, even when it replaces an object.
      {R"({"message":{"id":"m1","usage":{"input_tokens":5}},"message":{"id":"m2"}})",
       {true, std::nullopt, "m2", std::nullopt, JsonKind::Object}},
      {R"({"message":{"id":"m1"},"message":"text"})", {true, std::nullopt, std::nullopt, std::nullopt, JsonKind::String}},
      {R"({"type":"user","type":"assistant"})", {true, "assistant", std::nullopt, std::nullopt, JsonKind::Missing}},
      // Keys and values through escapes; fields below arrays or non-objects are missing.
      {R"({"\u0074ype":"a\u0073sistant \ud83d\ude00","message":{"id":"\"q\"\\"}})",
       {true, "assistant \xF0\x9F\x98\x80", "\"q\"\\", std::nullopt, JsonKind::Object}},
      {R"({"message":[{"id":"m1"}]})", {true, std::nullopt, std::nullopt, std::nullopt, JsonKind::Array}},
      {R"([{"type":"assistant"}])", {true, std::nullopt, std::nullopt, std::nullopt, JsonKind::Missing}},
      {R"("assistant")", {true, std::nullopt, std::nullopt, std::nullopt, JsonKind::Missing}},
      // Counts: only non-negative integers that fit 64 bits.
      {R"({"message":{"usage":{"input_tokens":18446744073709551615}}})",
       {true, std::nullopt, std::nullopt, 18446744073709551615ULL, JsonKind::Object}},
      {R"({"message":{"usage":{"input_tokens":18446744073709551616}}})",
       {true, std::nullopt, std::nullopt, std::nullopt, JsonKind::Object}},
      {R"({"message":{"usage":{"input_tokens":5.0}}})", {true, std::nullopt, std::nullopt, std::nullopt, JsonKind::Object}},
      {R"({"message":{"usage":{"input_tokens":-5}}})", {true, std::nullopt, std::nullopt, std::nullopt, JsonKind::Object}},
      {R"({"message":{"usage":{"input_tokens":"5"}}})", {true, std::nullopt, std::nullopt, std::nullopt, JsonKind::Object}},
      {R"({"message":{"usage":{"input_tokens":1e-400}}})", {true, std::nullopt, std::nullopt, std::nullopt, JsonKind::Object}},
      // Not JSON to a strict reader.
      {R"({"type":"assistant")", {}},
      {R"({"type":"assistant",})", {}},
      {R"({"type":"assistant"} x)", {}},
      {R"({"type":'assistant'})", {}},
      {R"({"n":01})", {}},
      {R"({"n":1.})", {}},
      {R"({"n":1e400})", {}},
      {R"({"n":-})", {}},
      {R"({"s":"\ud800"})", {}},
      {R"({"s":"\udc00"})", {}},
      {R"({"s":"\x"})", {}},
      {"{\"s\":\"a\tb\"}", {}},
      {std::string("{\"type\":\"assistant\"}\0", 21), {}},
      {"\xEF\xBB\xBF{\"type\":\"assistant\"}", {}},
      {R"({"a":1 /* note */})", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pick(c.line), c.expected) << c.line;
  }
}

TEST(FieldPicker, NestingIsLimitedTo128Levels) {
  // The inner {} is a level of its own, so depth 128 means 127 brackets around it.
  auto nested = [](int depth) { return std::string(depth - 1, '[') + "{}" + std::string(depth - 1, ']'); };
  EXPECT_TRUE(pick(nested(128)).parsed);
  EXPECT_FALSE(pick(nested(129)).parsed);
  // Never closed and far too deep: the picker has to return a refusal instead of running out of
  // stack.
  EXPECT_FALSE(pick(std::string(100000, '[')).parsed);
}

// A strict reader refuses numbers beyond a double, which the document
// parser turns into infinities.
bool has_infinity(const nlohmann::json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) {
    // Iterating an nlohmann object yields its values, so one loop serves arrays and objects alike.
    for (const auto& item : value) {
      if (has_infinity(item)) return true;
    }
  }
  return false;
}

// Mutated log lines: whatever a strict document parser accepts, the picker
// accepts with the same fields, and the other way round.
TEST(FieldPicker, AgreesWithADocumentParserOnMutatedLines) {
  const std::vector<std::string> seeds = {
      R"({"parentUuid":null,"type":"assistant","message":{"id":"msg_01","model":"claude","content":[{"type":"text","text":"a \"b\" \\ \n"}],"usage":{"input_tokens":4,"output_tokens":12,"cache_read_input_tokens":-1.5e3}},"timestamp":"2025-07-01T10:00:00.000Z"})",
      R"({"type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":10,"cached_input_tokens":0}}},"ok":[true,false,null,{}]})",
      R"({"message":{"usage":{"input_tokens":77},"id":"\u00e9\ud83d\ude00"},"type":"\u0061ssistant"})",
  };
  // Mostly characters with a meaning in JSON: quotes, escapes, brackets, number parts, letters of
  // true, false and null, and a control byte that may not stand bare in a string.
  const std::string alphabet = "\"\\{}[],:01-+eE. \tuntfla\x01";
  // With a fixed seed and plain remainders instead of library distributions, a failing line comes
  // up again on the next run.
  std::mt19937 rng(7);
  int compared = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string line = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // At most three edits hit a seed far longer than that, so the line is never empty and the
      // remainder never divides by zero.
      const size_t at = rng() % line.size();
      switch (rng() % 3) {
        case 0: line[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: line.erase(at, 1); break;
        default: line.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    if (!util::is_valid_utf8(line)) continue;
    // The final false turns exceptions off; a malformed line comes back as a discarded value
    // instead.
    nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
    const Picked expected = doc.is_discarded() || has_infinity(doc) ? Picked{} : from_document(doc);
    ASSERT_EQ(pick(line), expected) << line;
    ++compared;
  }
  // Keeps the test from passing with hardly any lines compared, should the filter above skip too
  // many.
  EXPECT_GT(compared, 20000);
}

TEST(LineReader, SplitsLinesAcrossReadsAndStopsAtTheFirstBadLine) {
  TempDir dir;
  const std::string long_line(200000, 'x');  // longer than a read
  // 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue. Reading ends at that line, so
  // "after" is not returned. The carriage return goes with the line end, and the empty line is
  // kept.
  write_file(dir / "log", "first\r\n\n" + long_line + "\nbad \xC3\x28 line\nafter\n");
  write_file(dir / "tail", "one\nlast without newline");
  // Bytes left over from the first file, such as the unread "after", must not show up in the
  // second.
  LineBuffer buffer;  // kept from one file to the next
  auto read_all_lines = [&](const std::filesystem::path& path, bool& failed) {
    auto fd = util::open_fd(path.c_str(), O_RDONLY);
    EXPECT_TRUE(fd);
    LineReader reader(fd->get(), buffer);
    std::vector<std::string> lines;
    while (auto line = reader.next()) lines.emplace_back(*line);
    failed = reader.read_failed();
    return lines;
  };
  // Starts as true, so the false expected below has to come from the reader. A badly encoded line
  // ends the reading without counting as a read failure.
  bool failed = true;
  EXPECT_EQ(read_all_lines(dir / "log", failed), (std::vector<std::string>{"first", "", long_line}));
  EXPECT_FALSE(failed);
  EXPECT_EQ(read_all_lines(dir / "tail", failed), (std::vector<std::string>{"one", "last without newline"}));
}

TEST(Text, TrimsUnicodeWhiteSpaceButNotOtherMarks) {
  EXPECT_EQ(trim_white_space("\u00a0\u3000 {} \t\u2029"), "{}");
  // The byte order mark is not Unicode white space, so it stays while the trailing space goes.
  EXPECT_EQ(trim_white_space("\xEF\xBB\xBF{} "), "\xEF\xBB\xBF{}");
  EXPECT_TRUE(is_blank(" \u2003\n"));
  EXPECT_FALSE(is_blank("\u200b"));  // zero width space is no white space
}

}  // namespace
}  // namespace corvandel::usage_analytics::import
