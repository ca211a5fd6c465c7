// The relay's protocol: events, the canonical form their ids are computed
// over, BIP-340 signatures, the two events the connector sends, and the
// frames that carry them to the relay and bring its answers back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/util/error.h"
#include "core/connector/identity/identity.h"

namespace corvandel::connector::nostr {

using Tag = std::vector<std::string>;

struct UnsignedEvent {
  // Empty until signing fills it in.
  std::string pubkey;
  std::vector<Tag> tags;
  std::string content;
  std::uint64_t created_at = 0;
  std::uint16_t kind = 0;

  bool operator==(const UnsignedEvent&) const = default;
};

struct SignedEvent {
  std::string id;
  std::string pubkey;
  std::uint64_t created_at = 0;
  std::uint16_t kind = 0;
  std::vector<Tag> tags;
  std::string content;
  std::string sig;

  bool operator==(const SignedEvent&) const = default;
};

inline constexpr std::uint16_t kAuthKind = 22242;
inline constexpr std::uint16_t kChannelMessageKind = 9;

// The text as a JSON string of the canonical form: only backspace, tab,
// line feed, form feed, carriage return, '"' and '\' are escaped.
void push_string(std::string_view text, std::string& out);
// [0,pubkey,created_at,kind,tags,content] without white space.
std::string canonical_form(const UnsignedEvent& event);
// SHA-256 of the canonical form.
std::array<std::uint8_t, 32> event_id(const UnsignedEvent& event);

// Fills in the identity's pubkey and signs the id with 32 fresh auxiliary
// random bytes, so two signatures of one event differ.
[[nodiscard]] Result<SignedEvent> sign(const identity::Identity& identity, UnsignedEvent event);

// The event as a JSON object, keys in the order id, pubkey, created_at,
// kind, tags, content, sig.
nlohmann::ordered_json to_value(const SignedEvent& event);
// An object with the seven keys (others skipped, the later of a repeated
// key counting) or an array of the seven values in that order.
[[nodiscard]] Result<SignedEvent> read_signed_event(const nlohmann::json& value);

namespace builders {

Tag tag(std::vector<std::string> elements);
// Kind 22242, tags [["relay",relay],["challenge",challenge]], no content.
UnsignedEvent auth_event(std::string_view relay, std::string_view challenge);
// Kind 9, tags: ["e",channel,"","root"], ["e",reply,"","reply"] when
// replying, ["p",key] per mention, ["h",channel].
UnsignedEvent channel_message(std::string_view channel_id, std::string_view content,
                              const std::optional<std::string>& reply_to, const std::vector<std::string>& mentions);

}  // namespace builders

namespace frames {

// ["AUTH",{event}] and ["EVENT",{event}], compact.
[[nodiscard]] Result<std::string> auth_frame(const SignedEvent& event);
[[nodiscard]] Result<std::string> event_frame(const SignedEvent& event);

struct EventFrame {
  std::string subscription_id;
  SignedEvent event;
};
struct Eose {
  std::string subscription_id;
};
struct Ok {
  std::string event_id;
  bool accepted = false;
  std::string message;
};
struct Notice {
  std::string text;
};
struct Auth {
  std::string challenge;
};
struct Closed {
  std::string subscription_id;
  std::string message;
};
struct Other {
  std::string verb;
};
using RelayMessage = std::variant<EventFrame, Eose, Ok, Notice, Auth, Closed, Other>;

[[nodiscard]] Result<RelayMessage> parse_relay_message(std::string_view text);
// The string element at `index`, else "relay frame is missing its <what>".
[[nodiscard]] Result<std::string> text_at(const nlohmann::json& elements, size_t index, std::string_view what);
// The string element at `index`, empty when absent or not a string.
std::string optional_text_at(const nlohmann::json& elements, size_t index);

}  // namespace frames

}  // namespace corvandel::connector::nostr
