/*
 * Checks the text form of access keys: bytes become lower-case hex, and a key splits into kind,
 * public id and secret only when each part sits exactly in place.
 */
#include "core/base/auth/keys.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvandel::auth::keys {
namespace {

TEST(AccessKeys, HexWritesTwoLowerCaseDigitsPerByte) {
  // The explicit length of 4 keeps the leading zero byte, and 0x0f must give "0f" with its leading
  // zero.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"abc", "616263"},
      {std::string("\x00\x0f\xf0\xff", 4), "000ff0ff"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(hex(bytes), text);
}

// Each kind, and the underscores that split a key, at their exact places.
TEST(AccessKeys, ParseTakesTheKindsAndOnlyThreeUnderscores) {
  const std::string id = "0123456789ab";
  const std::string secret = std::string(63, 'f') + "0";
  for (const char* kind : {"op", "tn", "mc"}) {
    auto parsed = parse(std::string("cvk_") + kind + "_" + id + "_" + secret);
    ASSERT_TRUE(parsed) << kind;
    EXPECT_EQ(parsed->kind, kind);
    EXPECT_EQ(parsed->public_id, id);
    EXPECT_EQ(parsed->secret, secret);
  }
  // The first four move or double an underscore but keep the valid length of 84 characters, so a
  // length check alone would not refuse them. The last two show that upper case is refused in the
  // prefix and in the secret.
  const std::vector<std::string> rejected = {
      "cvk__op" + id + "_" + secret,
      "cvk_op__" + id.substr(1) + "_" + secret,
      "cvk_op_" + id + "__" + secret.substr(1),
      "cvk_op_" + id + "_" + secret.substr(1) + "_",
      "CVK_op_" + id + "_" + secret,
      "cvk_tn_" + id + "_" + std::string(63, 'f') + "F",
  };
  for (const auto& text : rejected) EXPECT_FALSE(parse(text)) << text;
}

}  // namespace
}  // namespace corvandel::auth::keys
