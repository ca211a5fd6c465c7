/*
 * Follows a Nostr event from its canonical text through id and signature to the frames sent to a
 * relay, then checks the parser for the frames that come back. An id is the SHA-256 of the
 * canonical text, and a signature covers the id, so a change in the text shows in both. Signatures
 * are verified by calling libsecp256k1 directly. Builders leave the author's key empty, and
 * signing fills it in from the identity.
 */
#include "core/connector/nostr/nostr.h"

#include <secp256k1.h>
#include <secp256k1_schnorrsig.h>

#include <cstdio>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/digest.h"
#include "tests/support/relay_peer.h"

namespace corvandel::connector::nostr {
namespace {

using nlohmann::json;

// Right in length for a key, which is enough here: the canonical form treats it as text.
const std::string kPubkey(64, 'a');

// A fixed key makes the pubkey and ids repeatable from run to run. The result is dereferenced
// unchecked because this key is known to be valid.
identity::Identity known_identity() {
  return identity::Identity::from_keypair("bot", *identity::keypair_from_hex(std::string(63, '0') + "3", "bot"));
}

// Tells whether the signature fits the id and the key. It does not look at the content, so the
// match between id and content needs its own check. The id and pubkey must be 64 hex digits and
// the signature 128, because the library reads fixed sizes from the bare pointers.
bool verifies(const SignedEvent& event) {
  static secp256k1_context* const context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  auto bytes = [](const std::string& hex) {
    std::string out;
    // Takes two digits per byte. A character that is no hex digit where a number should begin
    // makes stoul throw, which fails the test.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
  };
  const std::string id = bytes(event.id), sig = bytes(event.sig), key = bytes(event.pubkey);
  secp256k1_xonly_pubkey pubkey;
  // Not every 32 bytes are a key: parsing fails when no curve point has that x coordinate.
  if (!secp256k1_xonly_pubkey_parse(context, &pubkey, reinterpret_cast<const unsigned char*>(key.data()))) return false;
  return secp256k1_schnorrsig_verify(context, reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(id.data()), 32, &pubkey) == 1;
}

TEST(NostrCanonical, Table) {
  struct Case {
    UnsignedEvent event;
    std::string expected;
  };
  // The struct's order is pubkey, tags, content, time, kind, while the text puts time and kind
  // before the tags. Newline, tab, quote, backslash, backspace, form feed and carriage return are
  // escaped; byte 1, byte 127, UTF-8 text and the slash go through raw. Escaping more would change
  // the hash and so the id.
  const Case cases[] = {
      {{kPubkey, {}, "", 0, 9}, "[0,\"" + kPubkey + "\",0,9,[],\"\"]"},
      {{"", {{"e", "c1", "", "root"}, {"h", "c1"}}, "hi", 1700000000, 22242},
       "[0,\"\",1700000000,22242,[[\"e\",\"c1\",\"\",\"root\"],[\"h\",\"c1\"]],\"hi\"]"},
      {{"", {}, "a\nb\tc\"d\\e\bf\fg\rh", 5, 1}, "[0,\"\",5,1,[],\"a\\nb\\tc\\\"d\\\\e\\bf\\fg\\rh\"]"},
      {{"", {{"x\n"}}, "\x01\x7f\xC3\xA9\xE2\x80\xA8/", 5, 1}, "[0,\"\",5,1,[[\"x\\n\"]],\"\x01\x7f\xC3\xA9\xE2\x80\xA8/\"]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_form(c.event), c.expected);
    // event_id gives 32 raw bytes. The string copies them within the same expression, while the
    // temporary that owns them is still alive.
    EXPECT_EQ(util::lower_hex(std::string(reinterpret_cast<const char*>(event_id(c.event).data()), 32)),
              util::sha256_hex(c.expected));
    // The relay's own serializer agrees.
    json value = {{"pubkey", c.event.pubkey}, {"created_at", c.event.created_at}, {"kind", c.event.kind},
                  {"tags", c.event.tags}, {"content", c.event.content}};
    EXPECT_EQ(corvandel::testing::RelayPeer::canonical(value), c.expected);
  }
}

TEST(NostrSign, FreshSignaturesOfOneEventBothVerify) {
  const identity::Identity identity = known_identity();
  const UnsignedEvent event{"", {{"h", "c"}}, "hello", 1700000000, 9};
  auto first = sign(identity, event);
  auto second = sign(identity, event);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->pubkey, identity.pubkey);
  // The signature is no part of the hashed text, so signing again keeps the id.
  EXPECT_EQ(first->id, second->id);
  UnsignedEvent with_key = event;
  // The id must cover the signer's key, not the empty one the event came with.
  with_key.pubkey = identity.pubkey;
  EXPECT_EQ(first->id, util::sha256_hex(canonical_form(with_key)));
  // Signing mixes in fresh randomness, so the two signatures differ although both are valid.
  EXPECT_NE(first->sig, second->sig);
  EXPECT_EQ(first->sig.size(), 128u);
  EXPECT_TRUE(verifies(*first));
  EXPECT_TRUE(verifies(*second));

  identity::Identity broken = identity;
  // Not hex at all, so signing has to report the key as an error that names the identity.
  broken.private_key = "zz";
  EXPECT_EQ(sign(broken, event).error().message(), "identity \"bot\" has a malformed private key");
}

TEST(NostrBuilders, TagsInOrder) {
  const UnsignedEvent auth = builders::auth_event("wss://relay.example", "chal");
  EXPECT_EQ(auth.kind, 22242);
  EXPECT_EQ(auth.tags, (std::vector<Tag>{{"relay", "wss://relay.example"}, {"challenge", "chal"}}));
  EXPECT_EQ(auth.content, "");
  EXPECT_EQ(auth.pubkey, "");
  // The time depends on when the test runs, so only a lower bound can be checked.
  EXPECT_GT(auth.created_at, 1700000000u);

  const UnsignedEvent plain = builders::channel_message("c1", "text", std::nullopt, {});
  EXPECT_EQ(plain.kind, 9);
  EXPECT_EQ(plain.content, "text");
  // The empty third element holds the place of a relay hint; without it "root" would be read as
  // the hint and not as the marker.
  EXPECT_EQ(plain.tags, (std::vector<Tag>{{"e", "c1", "", "root"}, {"h", "c1"}}));
  const UnsignedEvent full = builders::channel_message("c1", "", std::string("r1"), {"p1", "p2"});
  // Root comes first, then the reply, the mentions in the order given, and the channel's "h" tag
  // last.
  EXPECT_EQ(full.tags, (std::vector<Tag>{{"e", "c1", "", "root"}, {"e", "r1", "", "reply"}, {"p", "p1"}, {"p", "p2"},
                                         {"h", "c1"}}));
}

TEST(NostrFrames, SentFramesAreCompactArrays) {
  // This struct lists its fields in the order the frame writes them, unlike UnsignedEvent, where
  // tags and content precede the time.
  const SignedEvent event{"i", "p", 7, 9, {{"h", "c"}}, "a\x01", "s"};
  const std::string object = R"({"id":"i","pubkey":"p","created_at":7,"kind":9,"tags":[["h","c"]],"content":"a\u0001","sig":"s"})";
  EXPECT_EQ(frames::auth_frame(event).value(), "[\"AUTH\"," + object + "]");
  EXPECT_EQ(frames::event_frame(event).value(), "[\"EVENT\"," + object + "]");
  SignedEvent bad = event;
  // Byte 0xff cannot occur in UTF-8, so JSON output fails; the caller gets an error and no
  // exception.
  bad.content = "\xff";
  EXPECT_EQ(frames::event_frame(bad).error().message(), "could not build an EVENT frame");
}

// Turns each kind of message into one line, so that a table row can name its outcome as text. A
// new alternative in the variant needs a branch here, because otherwise the lambda would end
// without returning a string.
std::string describe(const frames::RelayMessage& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, frames::Ok>) return "Ok " + m.event_id + " " + (m.accepted ? "true" : "false") + " [" + m.message + "]";
        if constexpr (std::is_same_v<T, frames::Eose>) return "Eose " + m.subscription_id;
        if constexpr (std::is_same_v<T, frames::Notice>) return "Notice " + m.text;
        if constexpr (std::is_same_v<T, frames::Auth>) return "Auth " + m.challenge;
        if constexpr (std::is_same_v<T, frames::Closed>) return "Closed " + m.subscription_id + " [" + m.message + "]";
        if constexpr (std::is_same_v<T, frames::Other>) return "Other " + m.verb;
        if constexpr (std::is_same_v<T, frames::EventFrame>) return "Event " + m.subscription_id + " " + m.event.id + " " + m.event.content;
      },
      message);
}

TEST(NostrFrames, ParsingRelayFrames) {
  // The closing brace is left off so that a row can either close the object or add another field
  // first.
  const std::string event = R"({"id":"i","pubkey":"p","created_at":1,"kind":1,"tags":[],"content":"c","sig":"s")";
  struct Case {
    std::string text;
    std::string outcome;
  };
  // Verbs match by exact case, and an unknown one, even an empty one, is kept as Other. The
  // accepted flag must be a real boolean, but a reason that is missing or not text becomes empty,
  // and further elements are ignored. An event may also come as an array in field order, and of
  // two equal keys the later wins.
  const Case cases[] = {
      {R"(["OK","e1",true,"fine"])", "Ok e1 true [fine]"},
      {R"(["OK","e1",false])", "Ok e1 false []"},
      {R"(["OK","e1",true,5,"more"])", "Ok e1 true []"},
      {R"(["OK","e1","true"])", "OK frame has no accepted flag"},
      {R"(["OK"])", "relay frame is missing its OK event id"},
      {R"(["ok","x"])", "Other ok"},
      {R"(["",1])", "Other "},
      {R"(["AUTH","ch"])", "Auth ch"},
      {R"(["AUTH",1])", "relay frame is missing its AUTH challenge"},
      {R"(["EOSE"])", "relay frame is missing its EOSE subscription id"},
      {R"(["NOTICE","n"])", "Notice n"},
      {R"(["NOTICE"])", "relay frame is missing its NOTICE text"},
      {R"(["CLOSED","s"])", "Closed s []"},
      {R"(["CLOSED","s","why"])", "Closed s [why]"},
      {R"(["CLOSED"])", "relay frame is missing its CLOSED subscription id"},
      {R"(["EVENT","s",)" + event + "}]", "Event s i c"},
      {R"(["EVENT","s",)" + event + R"(,"content":"later"}])", "Event s i later"},
      {R"(["EVENT","s",["i","p",1,1,[],"c","s"]])", "Event s i c"},
      {R"(["EVENT","s"])", "EVENT frame has no event"},
      {R"(["EVENT"])", "relay frame is missing its EVENT subscription id"},
      {R"(["EVENT","s",{"id":"i","pubkey":"p","created_at":1,"kind":1,"tags":[],"content":"c"}])",
       "EVENT frame carries a malformed event"},
      {R"({"OK":1})", "relay frame is not a JSON array"},
      {"[]", "relay frame has no verb"},
      {"[1]", "relay frame has no verb"},
      {"nope", "relay frame is not JSON"},
  };
  for (const Case& c : cases) {
    auto parsed = frames::parse_relay_message(c.text);
    EXPECT_EQ(parsed ? describe(*parsed) : parsed.error().message(), c.outcome) << c.text;
  }
}

}  // namespace
}  // namespace corvandel::connector::nostr
