/*
 * Checks how minisign key and signature files are parsed and how a file is verified against them.
 * One sample made by the tool itself anchors the layout; the other tests sign with a key generated
 * on the spot, change a part of the result, write it out again and expect a given answer.
 * Generated keys differ from run to run, so the expectations rest on sizes, key ids and messages
 * and not on key bytes.
 */
#include "src/updater/minisign.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/src/updater/signing.h"

namespace corvandel::updater {
namespace {

using testing::TestKey;

const std::array<std::uint8_t, 8> kKeyId = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
const std::array<std::uint8_t, 8> kOtherKeyId = {1, 2, 3, 4, 5, 6, 7, 8};

// A signature taken from minisign's own output (key, file "test" and
// signature from the minisign-verify test suite), so the layout read here
// is the tool's and not only our tests' idea of it.
TEST(Minisign, VerifiesMinisignsOwnSignature) {
  auto key = parse_public_key_file(
      "untrusted comment: minisign public key E7620F1842B4E81F\n"
      "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3\n");
  ASSERT_TRUE(key) << key.error().full_message();
  EXPECT_EQ(key_id_text(key->key_id), "E7620F1842B4E81F");
  auto signature = parse_signature_file(
      "untrusted comment: signature from minisign secret key\n"
      "RWQf6LRCGA9i59SLOFxz6NxvASXDJeRtuZykwQepbDEGt87ig1BNpWaVWuNrm73YiIiJbq71Wi+dP9eKL8OC351vwIasSSbXxwA=\n"
      "trusted comment: timestamp:1555779966\tfile:test\n"
      "QtKMXWyYcwdpZAlPF7tE2ENJkRd1ujvKjlj1m9RtHTBnZPa5WKU5uWRs5GoP5M/VqE81QFuMKI5k/SfNQUaOAA==\n");
  ASSERT_TRUE(signature) << signature.error().full_message();
  EXPECT_TRUE(verify(*key, *signature, "test"));
  // One added character is enough to break the match.
  EXPECT_FALSE(verify(*key, *signature, "test!"));
}

// The 152 characters follow from the layout. The comment line takes 57 bytes with its newline; the
// key line holds 2 + 8 + 32 = 42 bytes, which are 56 characters of base64, and a newline. Together
// that is 114 bytes, and base64 makes 114 / 3 * 4 = 152 of them.
TEST(Minisign, EncodedKeyIsTheKeyFileInOneLineOfBase64) {
  TestKey key(kKeyId);
  // The settings' form: 152 characters for a key file with minisign's comment.
  EXPECT_EQ(key.encoded_public_key().size(), 152u);
  auto parsed = parse_encoded_public_key(key.encoded_public_key());
  ASSERT_TRUE(parsed) << parsed.error().full_message();
  EXPECT_EQ(parsed->key_id, kKeyId);
  // The id is printed from its last byte to its first: the stored bytes begin with 0xEF and end
  // with 0x01, and the text begins with "01".
  EXPECT_EQ(key_id_text(parsed->key_id), "0123456789ABCDEF");

  // Covers text that is no base64, base64 of something that is no key file, and lastly a good key
  // file passed without the outer base64.
  for (std::string bad : {std::string("not base64!"), testing::base64("RWQ=\n"), testing::base64("just a line\n"),
                          key.public_key_file()}) {
    EXPECT_FALSE(parse_encoded_public_key(bad)) << bad;
  }
}

TEST(Minisign, AcceptsOnlyAnUntamperedFileWithItsOwnSignature) {
  TestKey key(kKeyId);
  // With equal ids the id check lets its signatures through, so the refusal has to come from the
  // Ed25519 check itself.
  TestKey stranger(kKeyId);  // same id, different key
  const std::string file = "the update's bytes\n";
  auto public_key = parse_public_key_file(key.public_key_file()).value();

  struct Case {
    const char* name;
    std::function<void(TestKey::SignatureParts&, std::string&)> change;
    std::string error;  // empty: accepted
  };
  // Each change works on a good signature and a copy of the file. Switching "ED" to "Ed" fails
  // because the signature was made over the digest and is then checked against the file's bytes.
  // The bad signature also breaks the global one, which covers it, yet the mismatch with the file
  // is what must be reported. For the wrong id both signatures still hold, so only the comparison
  // of ids can refuse it.
  const std::vector<Case> cases = {
      {"prehashed", [](auto&, auto&) {}, ""},
      {"legacy", [&](auto& parts, auto&) { parts = key.sign(file, "Ed"); }, ""},
      {"tampered file", [](auto&, auto& bytes) { bytes[0] ^= 1; }, "its signature does not match the downloaded file"},
      {"legacy, tampered file",
       [&](auto& parts, auto& bytes) {
         parts = key.sign(file, "Ed");
         bytes += "x";
       },
       "its signature does not match the downloaded file"},
      {"algorithm switched", [](auto& parts, auto&) { parts.algorithm = "Ed"; },
       "its signature does not match the downloaded file"},
      {"bad signature", [](auto& parts, auto&) { parts.signature[10] ^= 0x40; },
       "its signature does not match the downloaded file"},
      {"another key's signature", [&](auto& parts, auto&) { parts = stranger.sign(file); },
       "its signature does not match the downloaded file"},
      {"trusted comment changed", [](auto& parts, auto&) { parts.trusted_comment += " (patched)"; },
       "the trusted comment of its signature has been altered"},
      {"global signature broken", [](auto& parts, auto&) { parts.global_signature[0] ^= 1; },
       "the trusted comment of its signature has been altered"},
      {"wrong key id", [](auto& parts, auto&) { parts.key_id = kOtherKeyId; },
       "it is signed with key 0807060504030201, but this build trusts only key 0123456789ABCDEF"},
  };
  for (const Case& c : cases) {
    TestKey::SignatureParts parts = key.sign(file);
    std::string bytes = file;
    c.change(parts, bytes);
    // The changed parts go through the written form and the parser, as they would coming from a
    // feed.
    auto signature = parse_encoded_signature(testing::encoded_signature(parts));
    ASSERT_TRUE(signature) << c.name;
    auto verified = verify(public_key, *signature, bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error().full_message();
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error().full_message(), c.error) << c.name;
    }
  }
}

TEST(Minisign, RefusesMalformedSignatureFiles) {
  TestKey key(kKeyId);
  std::string good = testing::signature_file(key.sign("x"));
  // Returns line n, counted from 0, without its newline, by stepping past n newlines. The cases
  // below build their files from the lines of a good one.
  auto line = [&](int n) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i) start = good.find('\n', start) + 1;
    return good.substr(start, good.find('\n', start) - start);
  };
  auto with_algorithm = [&](std::string algorithm) {
    auto parts = key.sign("x");
    parts.algorithm = std::move(algorithm);
    return testing::signature_file(parts);
  };
  // Apart from the empty file, each case keeps the good lines around the one fault. "ED12345678"
  // has the 2 + 8 bytes of algorithm and id but none of the signature's 64.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"three lines", line(0) + "\n" + line(1) + "\n" + line(2) + "\n"},
      {"no untrusted comment", "comment\n" + line(1) + "\n" + line(2) + "\n" + line(3) + "\n"},
      {"no trusted comment", line(0) + "\n" + line(1) + "\n" + "comment: x\n" + line(3) + "\n"},
      {"short signature", line(0) + "\n" + testing::base64("ED12345678") + "\n" + line(2) + "\n" + line(3) + "\n"},
      {"short global signature", line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + testing::base64("abc") + "\n"},
      {"unknown algorithm", with_algorithm("EX")},
      {"trailing text", good + "more\n"},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_signature_file(text)) << name;
  // Shows that the file the cases were cut from is itself accepted, so that their refusals come
  // from the changes.
  EXPECT_TRUE(parse_signature_file(good));
  EXPECT_FALSE(parse_encoded_signature(good)) << "the feed's form is base64";
}

}  // namespace
}  // namespace corvandel::updater
