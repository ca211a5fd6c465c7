#include <gtest/gtest.h>

#include "core/base/protowire/protowire.h"
#include "core/base/protowire/varint.h"
#include "tests/support/protobuf_fixtures.h"

namespace corvandel::protowire {
namespace {

using Path = std::vector<std::uint32_t>;
using corvandel::testing::encode_key;
using corvandel::testing::ProtoMessage;

// Texts below begin with "l" (0x6c: field 13, a group), so none of them
// splits as a message by accident.
std::vector<WireString> texts(const ProtoMessage& message, unsigned limit = 8) {
  return strings(message.encoded(), limit, 2);
}

TEST(ReadVarint, ReadsUpToTenBytes) {
  std::string nine_high(9, '\x80');
  struct Case {
    std::string bytes;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"\x01", 1},
      {"\xac\x02", 300},
      {nine_high + "\x01", std::uint64_t{1} << 63},
      // Only the tenth byte's lowest bit counts.
      {nine_high + "\x02", 0},
      {std::string(9, '\xff') + "\x7f", UINT64_MAX},
      {nine_high + "\x80", std::nullopt},
      {"\x80\x80", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_varint(c.bytes, 0);
    ASSERT_EQ(read.has_value(), c.value.has_value()) << ::testing::PrintToString(c.bytes);
    if (read) {
      EXPECT_EQ(read->value, *c.value);
      EXPECT_EQ(read->next, c.bytes.size());
    }
  }
  EXPECT_FALSE(read_varint("\x01", 1));
}

TEST(ParseFields, RecordsFieldsUntilTheFirstBadOne) {
  std::string full = ProtoMessage().varint(1, 5).fixed64(2, 7).fixed32(3, 9).bytes(4, "ab").encoded();
  ParsedFields parsed = parse_fields(full);
  EXPECT_TRUE(parsed.complete);
  ASSERT_EQ(parsed.fields.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<Varint>(parsed.fields[0].second));
  EXPECT_TRUE(std::holds_alternative<Fixed64>(parsed.fields[1].second));
  EXPECT_TRUE(std::holds_alternative<Fixed32>(parsed.fields[2].second));
  EXPECT_EQ(std::get<Bytes>(parsed.fields[3].second).payload, "ab");
  EXPECT_EQ(parsed.fields[3].first, 4u);

  struct Case {
    const char* name;
    std::string tail;
  };
  const Case stops[] = {
      {"field number 0", encode_key(0, 0) + "\x01"},
      {"group", encode_key(5, 3)},
      {"wire type 7", encode_key(5, 7)},
      {"length past the end", encode_key(5, 2) + "\x05" + "abc"},
      {"short fixed64", encode_key(5, 1) + "1234567"},
      {"short fixed32", encode_key(5, 5) + "123"},
      {"truncated varint", encode_key(5, 0) + "\x80"},
  };
  std::string head = ProtoMessage().varint(1, 1).bytes(2, "xy").encoded();
  for (const Case& c : stops) {
    ParsedFields cut = parse_fields(head + c.tail);
    EXPECT_FALSE(cut.complete) << c.name;
    EXPECT_EQ(cut.fields.size(), 2u) << c.name;
  }

  ParsedFields empty = parse_fields("");
  EXPECT_TRUE(empty.fields.empty());
  EXPECT_FALSE(empty.complete);
}

TEST(Strings, DescendsIntoMessagesDepthFirst) {
  ProtoMessage message;
  message.bytes(1, "lfirst text")
      .varint(7, 3)
      .message(2, ProtoMessage().bytes(1, "lnested").message(2, ProtoMessage().bytes(3, "ldeep text")))
      .bytes(3, "lthird");
  std::vector<WireString> expected = {
      {{1}, "lfirst text"}, {{2, 1}, "lnested"}, {{2, 2, 3}, "ldeep text"}, {{3}, "lthird"}};
  EXPECT_EQ(texts(message), expected);
}

TEST(Strings, TellsMessagesFromTextsByTheLevelLimit) {
  // "Hi" splits completely as field 9 holding a varint.
  ProtoMessage hi = ProtoMessage().bytes(1, "Hi");
  EXPECT_TRUE(texts(hi, 1).empty());
  EXPECT_EQ(texts(hi, 0), (std::vector<WireString>{{{1}, "Hi"}}));

  ProtoMessage deep = ProtoMessage().message(1, ProtoMessage().message(2, ProtoMessage().bytes(3, "Hi")));
  EXPECT_TRUE(texts(deep, 3).empty());
  EXPECT_EQ(texts(deep, 2), (std::vector<WireString>{{{1, 2, 3}, "Hi"}}));
}

TEST(Strings, KeepsWhatCameBeforeABrokenField) {
  ProtoMessage broken =
      ProtoMessage().bytes(1, "lhello world!").bytes(2, "lsecond text").raw(encode_key(3, 3));
  EXPECT_EQ(texts(broken), (std::vector<WireString>{{{1}, "lhello world!"}, {{2}, "lsecond text"}}));

  // Nested, the same bytes do not split completely, so they are a text
  // candidate themselves (mostly printable, so kept whole).
  ProtoMessage holder = ProtoMessage().bytes(5, broken.encoded());
  EXPECT_EQ(texts(holder), (std::vector<WireString>{{{5}, broken.encoded()}}));
}

TEST(Strings, KeepsOnlyPrintableUtf8OfTheMinimumLength) {
  std::string seventeen = "labcdefghijklmnop";
  struct Case {
    const char* name;
    std::string payload;
    bool kept;
  };
  const Case cases[] = {
      {"three controls in twenty", seventeen + "\x01\x02\x03", true},
      {"four controls in twenty", seventeen.substr(0, 16) + "\x01\x02\x03\x7f", false},
      {"C1 control counts", seventeen.substr(0, 16) + "\x01\x02\x03\xc2\x85", false},
      {"tab and line feed", "\t\n", true},
      {"vertical tab and form feed", "l\x0b\x0c", false},
      {"one byte", "l", false},
      {"invalid UTF-8", "l\xff\xfe text", false},
      {"multibyte", "lé ü ß", true},
      {"not trimmed", "l  spaced  ", true},
  };
  for (const Case& c : cases) {
    auto found = texts(ProtoMessage().bytes(1, c.payload), 0);
    EXPECT_EQ(found.size(), c.kept ? 1u : 0u) << c.name;
    if (c.kept && !found.empty()) {
      EXPECT_EQ(found[0].text, c.payload) << c.name;
    }
  }
}

TEST(Strings, RefusesEmptyAndOversizedInput) {
  EXPECT_TRUE(strings("", 8, 2).empty());
  auto input_of_size = [](size_t total) {
    // One key byte and a four-byte length before the text.
    std::string text = "l" + std::string(total - 6, 'a');
    std::string encoded = ProtoMessage().bytes(1, text).encoded();
    EXPECT_EQ(encoded.size(), total);
    return encoded;
  };
  EXPECT_EQ(strings(input_of_size(kMaxInput), 8, 2).size(), 1u);
  EXPECT_TRUE(strings(input_of_size(kMaxInput + 1), 8, 2).empty());
}

}  // namespace
}  // namespace corvandel::protowire
