/*
 * Turns events into signed text for the relay, and the relay's text back into typed messages. On
 * the way out a builder fills an UnsignedEvent, sign hashes its canonical form and signs that
 * hash, and a frames function wraps the SignedEvent with its verb. On the way in
 * parse_relay_message picks the message type by the verb and reads a whole event for EVENT. The
 * canonical form is written by hand while frames are written by the JSON library, so a change to
 * the escaping of one does not reach the other.
 */
#include "core/connector/nostr/nostr.h"

#include <secp256k1_schnorrsig.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/base/util/digest.h"
#include "core/base/util/json.h"
#include "core/base/util/json_read.h"
#include "core/base/util/json_repeats.h"

namespace corvandel::connector::nostr {

namespace {

using nlohmann::json;

// Copies by length, so zero bytes inside an id or a signature are kept on their way to lower_hex.
std::string as_text(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Whole seconds since the Unix epoch, rounded down: 1.9 s gives 1. A clock set before the epoch
// gives 0, because the cast to unsigned would turn a negative count into a huge time.
std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Result<std::vector<Tag>> read_tags(const json& value) {
  return util::read_json_array(value, util::array_of(util::read_json_value<std::string>));
}

// TRY returns at the first key that cannot be read, so an event with several bad keys reports the
// earliest in this order.
Result<SignedEvent> read_event_object(const json& value) {
  auto r = TRY(util::ObjectReader::open(value, "struct SignedEvent"));
  SignedEvent event;
  event.id = TRY(r.required<std::string>("id"));
  event.pubkey = TRY(r.required<std::string>("pubkey"));
  event.created_at = TRY(r.required<std::uint64_t>("created_at"));
  event.kind = TRY(r.required<std::uint16_t>("kind"));
  event.tags = TRY(r.required("tags", read_tags));
  event.content = TRY(r.required<std::string>("content"));
  event.sig = TRY(r.required<std::string>("sig"));
  return event;
}

Result<SignedEvent> read_event_array(const json& value) {
  // The length is checked first because indexing a const JSON array past its end is undefined;
  // seven elements make value[0] to value[6] valid.
  if (value.size() != 7) return fail("invalid length " + std::to_string(value.size()) + ", expected struct SignedEvent with 7 elements");
  SignedEvent event;
  event.id = TRY(util::read_json_value<std::string>(value[0]));
  event.pubkey = TRY(util::read_json_value<std::string>(value[1]));
  event.created_at = TRY(util::read_json_value<std::uint64_t>(value[2]));
  event.kind = TRY(util::read_json_value<std::uint16_t>(value[3]));
  event.tags = TRY(read_tags(value[4]));
  event.content = TRY(util::read_json_value<std::string>(value[5]));
  event.sig = TRY(util::read_json_value<std::string>(value[6]));
  return event;
}

// The JSON library's dump throws on text that is not valid UTF-8, such as content holding a lone
// 0xFF byte. That exception becomes a failed Result here, with the failure text as its context.
Result<std::string> frame(std::string_view verb, const SignedEvent& event, std::string_view failure) {
  try {
    nlohmann::ordered_json value = nlohmann::ordered_json::array({verb, to_value(event)});
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::msg(e.what()).context(std::string(failure)));
  }
}

}  // namespace

// Works byte by byte: the bytes of a multi-byte UTF-8 character are all 0x80 or above, match no
// case and are copied as they are. The output enters the event's hash, so escaping one character
// more or fewer changes the id.
void push_string(std::string_view text, std::string& out) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  out += '"';
}

// With pubkey ab, time 5, kind 9, one tag of h and x, and content hi, the result is
// [0,"ab",5,9,[["h","x"]],"hi"]. An event without tags gets [] in that place.
std::string canonical_form(const UnsignedEvent& event) {
  std::string out;
  // Only a starting size; the string still grows when tags or escapes need more.
  out.reserve(event.content.size() + 160);
  out += "[0,";
  push_string(event.pubkey, out);
  out += ',' + std::to_string(event.created_at) + ',' + std::to_string(event.kind) + ",[";
  for (size_t t = 0; t < event.tags.size(); ++t) {
    if (t > 0) out += ',';
    out += '[';
    for (size_t e = 0; e < event.tags[t].size(); ++e) {
      if (e > 0) out += ',';
      push_string(event.tags[t][e], out);
    }
    out += ']';
  }
  out += "],";
  push_string(event.content, out);
  out += ']';
  return out;
}

std::array<std::uint8_t, 32> event_id(const UnsignedEvent& event) { return util::sha256(canonical_form(event)); }

Result<SignedEvent> sign(const identity::Identity& identity, UnsignedEvent event) {
  // Must come before event_id, since the pubkey is part of the hashed text. A value set by the
  // caller is replaced.
  event.pubkey = identity.pubkey;
  const std::array<std::uint8_t, 32> id = event_id(event);
  secp256k1_keypair keypair = TRY(identity::keypair_from_hex(identity.private_key, identity.slug));
  std::array<std::uint8_t, 32> auxiliary{};
  // When the generator fails, signing ends here, so the zeros the array starts with are not used
  // for a signature.
  TRY(identity::random_bytes(auxiliary));
  std::array<std::uint8_t, 64> signature{};
  // The 32-byte hash itself is signed, not the canonical text.
  const int signed_ok =
      secp256k1_schnorrsig_sign32(identity::context(), signature.data(), id.data(), &keypair, auxiliary.data());
  std::fill(reinterpret_cast<unsigned char*>(&keypair), reinterpret_cast<unsigned char*>(&keypair) + sizeof keypair, 0);
  if (!signed_ok) return fail("could not sign the event");
  // The fields are moved out only now because event_id had to read them. The id becomes 64
  // hexadecimal digits and the signature 128.
  return SignedEvent{util::lower_hex(as_text(id)), std::move(event.pubkey), event.created_at, event.kind,
                     std::move(event.tags), std::move(event.content), util::lower_hex(as_text(signature))};
}

nlohmann::ordered_json to_value(const SignedEvent& event) {
  // ordered_json keeps keys in the order of assignment, so the order of these lines is the order
  // in the frame; plain json would sort them by name.
  nlohmann::ordered_json value;
  value["id"] = event.id;
  value["pubkey"] = event.pubkey;
  value["created_at"] = event.created_at;
  value["kind"] = event.kind;
  value["tags"] = event.tags;
  value["content"] = event.content;
  value["sig"] = event.sig;
  return value;
}

Result<SignedEvent> read_signed_event(const json& value) {
  if (value.is_array()) return read_event_array(value);
  return read_event_object(value);
}

namespace builders {

Tag tag(std::vector<std::string> elements) { return elements; }

// The pubkey stays empty for sign to fill in. The time is taken here, so the event is built when
// its challenge arrives, not ahead of it.
UnsignedEvent auth_event(std::string_view relay, std::string_view challenge) {
  UnsignedEvent event;
  event.kind = kAuthKind;
  event.created_at = now_seconds();
  event.tags = {tag({"relay", std::string(relay)}), tag({"challenge", std::string(challenge)})};
  return event;
}

// A reply with two mentions gives five tags in this order: e root, e reply, p, p, h. Without a
// reply or mentions only e root and h remain, both holding the channel id.
UnsignedEvent channel_message(std::string_view channel_id, std::string_view content,
                              const std::optional<std::string>& reply_to, const std::vector<std::string>& mentions) {
  UnsignedEvent event;
  event.kind = kChannelMessageKind;
  event.created_at = now_seconds();
  event.content = std::string(content);
  const std::string channel(channel_id);
  event.tags.push_back(tag({"e", channel, "", "root"}));
  if (reply_to) event.tags.push_back(tag({"e", *reply_to, "", "reply"}));
  for (const std::string& key : mentions) event.tags.push_back(tag({"p", key}));
  event.tags.push_back(tag({"h", channel}));
  return event;
}

}  // namespace builders

namespace frames {

Result<std::string> auth_frame(const SignedEvent& event) { return frame("AUTH", event, "could not build an AUTH frame"); }

Result<std::string> event_frame(const SignedEvent& event) {
  return frame("EVENT", event, "could not build an EVENT frame");
}

Result<std::string> text_at(const json& elements, size_t index, std::string_view what) {
  // The index is tested before the element is touched, so a short frame gives an error, not an
  // out-of-range access.
  if (index < elements.size() && elements[index].is_string()) return elements[index].get<std::string>();
  return fail("relay frame is missing its " + std::string(what));
}

std::string optional_text_at(const json& elements, size_t index) {
  if (index < elements.size() && elements[index].is_string()) return elements[index].get<std::string>();
  return "";
}

Result<RelayMessage> parse_relay_message(std::string_view text) {
  auto parsed = util::parse_later_wins(text);
  if (!parsed) return fail(std::move(parsed).error().context("relay frame is not JSON"));
  // A reference into parsed, which must therefore outlive every use of elements below.
  const json& elements = *parsed;
  if (!elements.is_array()) return fail("relay frame is not a JSON array");
  if (elements.empty() || !elements[0].is_string()) return fail("relay frame has no verb");
  const std::string verb = elements[0].get<std::string>();
  if (verb == "OK") {
    std::string id = TRY(text_at(elements, 1, "OK event id"));
    // The flag has to be a JSON boolean; 1 or "true" fails the frame. The message may be absent:
    // ["OK","ab",true] is accepted with an empty message.
    if (elements.size() < 3 || !elements[2].is_boolean()) return fail("OK frame has no accepted flag");
    return RelayMessage(Ok{std::move(id), elements[2].get<bool>(), optional_text_at(elements, 3)});
  }
  if (verb == "EOSE") return RelayMessage(Eose{TRY(text_at(elements, 1, "EOSE subscription id"))});
  if (verb == "AUTH") return RelayMessage(Auth{TRY(text_at(elements, 1, "AUTH challenge"))});
  if (verb == "NOTICE") return RelayMessage(Notice{TRY(text_at(elements, 1, "NOTICE text"))});
  if (verb == "CLOSED") {
    std::string subscription = TRY(text_at(elements, 1, "CLOSED subscription id"));
    return RelayMessage(Closed{std::move(subscription), optional_text_at(elements, 2)});
  }
  if (verb == "EVENT") {
    std::string subscription = TRY(text_at(elements, 1, "EVENT subscription id"));
    if (elements.size() < 3) return fail("EVENT frame has no event");
    auto event = read_signed_event(elements[2]);
    // One unreadable event fails the whole parse and is not reported as another message type.
    if (!event) return fail(std::move(event).error().context("EVENT frame carries a malformed event"));
    return RelayMessage(EventFrame{std::move(subscription), std::move(*event)});
  }
  // An unknown verb is no error, so callers can pass over it, while a known verb lacking a
  // required part is one.
  return RelayMessage(Other{verb});
}

}  // namespace frames

}  // namespace corvandel::connector::nostr
