/*
 * Checks how an agent's identity is derived, encoded, stored and read back. A name is cleaned into
 * a slug, a secret key yields the public key and its npub, and these go through a JSON file that
 * is checked against the private key on saving and on loading. The npub tests use a decoder
 * written here, so that a mistake in the encoder cannot be hidden by a matching one in its
 * inverse. Tests that touch files each work in a temporary directory of their own.
 */
#include "core/connector/identity/identity.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/connector/identity/bech32.h"
#include "tests/support/test_support.h"

namespace corvandel::connector::identity {
namespace {

namespace fs = std::filesystem;
using corvandel::testing::TempDir;

// BIP-340's first test vector: secret key 3.
const std::string kSecret3 = std::string(63, '0') + "3";
// The public key is an x coordinate alone, 64 lower-case hex digits for 32 bytes. It belongs to
// kSecret3, so the two can only change together.
const std::string kPubkey3 = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";

// A decoder written apart from the encoder: the 32 bytes an npub carries,
// or an empty vector when its checksum or length is wrong.
std::vector<std::uint8_t> decode_npub(const std::string& text) {
  const std::string charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  if (!text.starts_with("npub1")) return {};
  // Bech32 runs its checksum over the prefix too: the high three bits of each character, a zero,
  // then the low five bits. 'n' is 110, or 3 * 32 + 14, which gives the first 3 and the 14.
  std::vector<std::uint8_t> values = {3, 3, 3, 3, 0, 14, 16, 21, 2};  // "npub" expanded
  std::vector<std::uint8_t> data;
  for (char c : text.substr(5)) {
    const size_t at = charset.find(c);
    if (at == std::string::npos) return {};
    // The checksum needs the prefix and the data, the byte conversion only the data, hence two
    // lists.
    values.push_back(static_cast<std::uint8_t>(at));
    data.push_back(static_cast<std::uint8_t>(at));
  }
  std::uint32_t check = 1;
  for (std::uint8_t v : values) {
    // The checksum is a 30-bit remainder. The five bits about to be shifted out choose which
    // generators are mixed back in, one for each set bit; a valid string ends at exactly 1.
    const std::uint32_t top = check >> 25;
    check = ((check & 0x1ffffff) << 5) ^ v;
    const std::uint32_t gen[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    for (int i = 0; i < 5; ++i) check ^= ((top >> i) & 1) ? gen[i] : 0;
  }
  // 32 bytes are 256 bits, which take 52 groups of five, and six checksum characters make 58.
  if (check != 1 || data.size() != 58) return {};
  std::vector<std::uint8_t> bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  // Stops before the six checksum characters. The 52 groups hold 260 bits, so 32 bytes come out
  // and the last four bits, which are padding, are dropped.
  for (size_t i = 0; i + 6 < data.size(); ++i) {
    acc = (acc << 5) | data[i];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // Older bits stay in the accumulator above the wanted byte; the mask removes them, and those
      // shifted out of its 32 bits are no longer needed.
      bytes.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return bytes;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    // Two digits and the terminating null. The zero padding in the format matters: byte 5 must
    // give "05" for the text to line up with a key.
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

TEST(IdentitySlug, Table) {
  struct Case {
    std::string name;
    std::string outcome;
  };
  // Runs of spaces, hyphens and underscores shrink to one hyphen and vanish at both ends, so "
  // My__Agent -- 2 " becomes "my-agent-2". Other characters are refused, not dropped, as dropping
  // them could give two names one slug. A blank name and a name of separators alone have different
  // messages, and a quote inside the name is escaped in the message.
  const Case cases[] = {
      {"Review Bot", "review-bot"},
      {"  My__Agent -- 2 ", "my-agent-2"},
      {"-_a_-", "a"},
      {"   ", "identity slug must not be empty"},
      {"-_ -", "identity slug \"-_ -\" has no usable characters"},
      {"bot.one", "identity slug \"bot.one\" may only contain letters, digits, spaces, '-' and '_'"},
      {"caf\xC3\xA9", "identity slug \"caf\xC3\xA9\" may only contain letters, digits, spaces, '-' and '_'"},
      {"a\"b", "identity slug \"a\\\"b\" may only contain letters, digits, spaces, '-' and '_'"},
  };
  for (const Case& c : cases) {
    auto slug = sanitize_slug(c.name);
    EXPECT_EQ(slug ? *slug : slug.error().message(), c.outcome) << c.name;
  }
}

TEST(IdentityKeys, KnownKeyAndNpub) {
  auto keypair = keypair_from_hex(kSecret3, "bot");
  ASSERT_TRUE(keypair);
  const Identity identity = Identity::from_keypair("bot", *keypair);
  EXPECT_EQ(identity.private_key, kSecret3);
  EXPECT_EQ(identity.pubkey, kPubkey3);
  // Four letters of prefix, the "1", 52 data characters and six of checksum.
  EXPECT_EQ(identity.npub.size(), 63u);
  EXPECT_TRUE(identity.npub.starts_with("npub1"));
  EXPECT_EQ(hex(decode_npub(identity.npub)), kPubkey3);
  EXPECT_TRUE(identity.verify_self_consistent());

  // NIP-19's example key.
  PublicKey nip19{};
  const std::string nip19_hex = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
  // Each byte takes two digits: the first pair, "7e", becomes 126.
  for (size_t i = 0; i < 32; ++i) nip19[i] = static_cast<std::uint8_t>(std::stoul(nip19_hex.substr(2 * i, 2), nullptr, 16));
  EXPECT_EQ(npub_from_pubkey(nip19), "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg");
}

TEST(IdentityKeys, Bech32KnownVectors) {
  // With no data, what follows the separator is the six-character checksum alone.
  EXPECT_EQ(bech32::encode("a", {}).value(), "a12uel5l");
  std::vector<std::uint8_t> all;
  // The values 0 to 31 in order spell out the whole alphabet, so one wrong or swapped character in
  // the encoder's table shows here.
  for (std::uint8_t i = 0; i < 32; ++i) all.push_back(i);
  EXPECT_EQ(bech32::encode("abcdef", all).value(), "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw");
  // Upper case in the prefix is an error; it is not lowered on the way.
  EXPECT_EQ(bech32::encode("NPUB", {}).error().message(), "npub prefix is not a valid bech32 HRP");
}

TEST(IdentityKeys, FreshIdentitiesAreRandomAndConsistent) {
  auto first = Identity::generate("Bot");
  auto second = Identity::generate("Bot");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->slug, "bot");
  // The same name gives the same slug but not the same key: the key is random and owes nothing to
  // the name.
  EXPECT_NE(first->private_key, second->private_key);
  EXPECT_EQ(first->pubkey.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first->pubkey.size(), 64u);
  EXPECT_EQ(hex(decode_npub(first->npub)), first->pubkey);
  EXPECT_TRUE(first->verify_self_consistent());
}

TEST(IdentityFiles, CreatedOnceWithItsLayoutAndMode) {
  TempDir dir;
  // Neither folder exists yet, so the call has to make both levels before it can write.
  const fs::path folder = dir / "connector" / "identity";
  auto created = load_or_create_at(folder, "Review Bot");
  ASSERT_TRUE(created) << created.error().full_message();
  const fs::path file = folder / "review-bot.json";
  // Only the owner may read or write the file, since it holds the private key in plain hex.
  EXPECT_EQ(corvandel::testing::mode_of(file), 0600u);
  // Compared as text, so key order, the two-space indent and the final newline are all part of the
  // format.
  EXPECT_EQ(corvandel::testing::read_file(file), "{\n  \"privateKey\": \"" + created->private_key + "\",\n  \"pubkey\": \"" +
                                                     created->pubkey + "\",\n  \"npub\": \"" + created->npub + "\"\n}\n");
  // Another spelling with the same slug finds the same file, so the stored key is loaded and no
  // second one is made.
  auto again = load_or_create_at(folder, "review_bot");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *created);
  EXPECT_FALSE(load_or_create_at(folder, "...")) << "slug errors end the call";
}

TEST(IdentityFiles, LoadingChecksTheFileAgainstItsKey) {
  TempDir dir;
  const Identity known = Identity::from_keypair("bot", *keypair_from_hex(kSecret3, "bot"));
  auto upper = [](std::string text) {
    // The cast to unsigned char is required: toupper is undefined for a negative char.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  auto file_of = [](const std::string& key, const std::string& pubkey, const std::string& npub) {
    return "{\"privateKey\":\"" + key + "\",\"pubkey\":\"" + pubkey + "\",\"npub\":\"" + npub + "\"}";
  };
  const fs::path file = dir / "bot.json";
  const std::string corrupt = "corrupt identity at " + file.string();
  struct Case {
    std::string text;
    std::string outcome;
  };
  // The private key may be in either case, but the pubkey must match the derived text exactly.
  // Unknown fields are ignored, while a missing, mistyped or repeated field or trailing text makes
  // the file corrupt. 64 f digits are well-formed hex but exceed the curve's order. Rows that add
  // a field cut the opening brace with substr(1) and put their own in front.
  const Case cases[] = {
      {file_of(known.private_key, known.pubkey, known.npub), "ok"},
      {file_of(upper(known.private_key), known.pubkey, known.npub), "ok"},
      {"{\"extra\":1," + file_of(known.private_key, known.pubkey, known.npub).substr(1), "ok"},
      {file_of(known.private_key, upper(known.pubkey), known.npub),
       "identity \"bot\" stores a pubkey that its private key does not produce"},
      {file_of(known.private_key, known.pubkey, known.npub.substr(0, 62) + "q"),
       "identity \"bot\" stores an npub that does not match its pubkey"},
      {file_of("abc", known.pubkey, known.npub), "identity \"bot\" has a malformed private key"},
      {file_of(std::string(64, '0'), known.pubkey, known.npub), "identity \"bot\" has an out-of-range private key"},
      {file_of(std::string(64, 'f'), known.pubkey, known.npub), "identity \"bot\" has an out-of-range private key"},
      {"{\"privateKey\":\"" + known.private_key + "\",\"pubkey\":\"" + known.pubkey + "\"}", corrupt},
      {"{\"privateKey\":\"" + known.private_key + "\",\"pubkey\":\"" + known.pubkey + "\",\"npub\":5}", corrupt},
      {file_of(known.private_key, known.pubkey, known.npub) + "x", corrupt},
      {"{\"npub\":\"a\"," + file_of(known.private_key, known.pubkey, known.npub).substr(1), corrupt},
  };
  for (const Case& c : cases) {
    corvandel::testing::write_file(file, c.text);
    auto loaded = load_at(file);
    EXPECT_EQ(loaded ? "ok" : loaded.error().message(), c.outcome) << c.text;
    if (loaded) {
      // The JSON holds no slug; it comes from the file's name.
      EXPECT_EQ((*loaded)->slug, "bot");
    }
  }
  // An absent file is a success that holds nothing, so a caller can tell it from a file that is
  // there but unusable.
  auto missing = load_at(dir / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Something exists at this path but cannot be read as a file, which is an error and not an
  // absence.
  fs::create_directories(dir / "folder.json");
  EXPECT_EQ(load_at(dir / "folder.json").error().message(), "could not read " + (dir / "folder.json").string());

  // A broken file is neither used nor replaced.
  corvandel::testing::write_file(file, "{}");
  EXPECT_EQ(load_or_create_at(dir.path(), "bot").error().message(), corrupt);
  EXPECT_EQ(corvandel::testing::read_file(file), "{}");
}

TEST(IdentityFiles, SavingChecksFirst) {
  TempDir dir;
  Identity wrong = Identity::from_keypair("bot", *keypair_from_hex(kSecret3, "bot"));
  // The known pubkey starts with 'f', so this keeps its length and its hex form and breaks only
  // the tie to the private key.
  wrong.pubkey[0] = '0';
  auto saved = save_at(dir / "bot.json", wrong);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "identity \"bot\" stores a pubkey that its private key does not produce");
  // The check comes before the file is opened, so a refused save leaves nothing behind.
  EXPECT_FALSE(fs::exists(dir / "bot.json"));
}

}  // namespace
}  // namespace corvandel::connector::identity
