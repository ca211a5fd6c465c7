#include "core/base/util/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace corvandel::util {
namespace {

TEST(Uuid, NewV4IsLowerCaseHyphenatedAndRandom) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      bool hyphen = k == 8 || k == 13 || k == 18 || k == 23;
      EXPECT_TRUE(hyphen ? id[k] == '-' : std::string_view("0123456789abcdef").find(id[k]) != std::string_view::npos)
          << id;
    }
    EXPECT_EQ(id[14], '4') << id;  // version
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;  // variant
    EXPECT_TRUE(is_uuid(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ParseAcceptsEitherCaseAndGivesLowerCase) {
  auto id = Uuid::parse("0123ABCD-89ef-4A5b-8C6D-0123456789Ef");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->to_string(), "0123abcd-89ef-4a5b-8c6d-0123456789ef");
  EXPECT_EQ(id->bytes[0], 0x01);
  EXPECT_EQ(id->bytes[15], 0xef);
  EXPECT_EQ(*Uuid::parse(id->to_string()), *id);
  // Version and variant are not checked.
  EXPECT_TRUE(is_uuid("00000000-0000-0000-0000-000000000000"));
}

TEST(Uuid, ParseRefusesOtherForms) {
  for (const char* text : {
           "",
           "0123abcd89ef4a5b8c6d0123456789ef",        // simple form
           "{0123abcd-89ef-4a5b-8c6d-0123456789ef}",  // braces
           "urn:uuid:0123abcd-89ef-4a5b-8c6d-0123456789ef",
           "0123abcd-89ef-4a5b-8c6d-0123456789e",    // short
           "0123abcd-89ef-4a5b-8c6d-0123456789eff",  // long
           "0123abc-d89ef-4a5b-8c6d-0123456789ef",   // hyphen moved
           "0123abcd-89ef-4a5b-8c6d-0123456789eg",   // not hex
           "0123abcd-89ef-4a5b-8c6d+0123456789ef",
           " 123abcd-89ef-4a5b-8c6d-0123456789ef",
       }) {
    EXPECT_FALSE(is_uuid(text)) << text;
  }
}

TEST(Uuid, ParseAnyFormReadsTheFourSpellings) {
  const std::string lower = "0123abcd-89ef-4a5b-8c6d-0123456789ef";
  for (const char* text : {
           "0123abcd-89ef-4a5b-8c6d-0123456789ef",
           "0123ABCD-89EF-4A5B-8C6D-0123456789EF",
           "0123abcd89ef4a5b8c6d0123456789ef",
           "{0123abcd-89ef-4a5b-8c6d-0123456789ef}",
           "urn:uuid:0123abcd-89ef-4a5b-8c6d-0123456789ef",
       }) {
    auto id = Uuid::parse_any_form(text);
    ASSERT_TRUE(id) << text << ": " << id.error().full_message();
    EXPECT_EQ(id->to_string(), lower) << text;
  }
  for (const char* text : {
           "",
           "0123abcd89ef4a5b8c6d0123456789e",          // 31 digits
           "0123abcd89ef4a5b8c6d0123456789eg",         // 32, one not hex
           "0123abcd-89ef-4a5b-8c6d-0123456789e",      // one digit missing
           "{0123abcd-89ef-4a5b-8c6d-0123456789ef",    // brace unclosed
           "{0123abcd89ef4a5b8c6d0123456789ef}",       // braces need hyphens
           "urn:uuid:0123abcd89ef4a5b8c6d0123456789ef",
           "URN:UUID:0123abcd-89ef-4a5b-8c6d-0123456789ef",
           "0123abcd-89ef-4a5b-8c6d-0123456789ef ",
       }) {
    EXPECT_FALSE(Uuid::parse_any_form(text)) << text;
  }
}

}  // namespace
}  // namespace corvandel::util
