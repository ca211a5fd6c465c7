// The records of one exchange with the remote helper: the request, its
// operation and the reply, their JSON forms, checks and receipt digest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/base/util/error.h"
#include "core/terminal/terminal/target.h"

namespace corvandel::remote::control {

struct List {};
struct Create {
  terminal::TerminalTarget target = terminal::TerminalTarget::shell();
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct Read {
  std::string session_id;
  std::uint64_t from_seq = 0;
};
struct Send {
  std::string session_id;
  std::string data;  // standard base64
};
struct Resize {
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct Stop {
  std::string session_id;
};
struct Resume {
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct RequestStatus {
  std::string request_id;
};

using Operation = std::variant<List, Create, Read, Send, Resize, Stop, Resume, RequestStatus>;

// "list", "create", ... in variant order.
std::string_view operation_kind(const Operation& operation);
// Whether the far side changes state, so the request needs a receipt.
bool needs_receipt(const Operation& operation);
// Strict: the kind's own keys only, all required, none null; a "list"
// object ignores whatever else it holds.
[[nodiscard]] Result<Operation> read_operation(const nlohmann::json& value);

struct RemoteRequest {
  std::string id;         // a UUID, kept as the caller wrote it
  std::string workspace;  // absolute path on the far machine
  Operation operation;

  // The first failing check's message; changes nothing.
  [[nodiscard]] Result<void> validate() const;
  // Compact UTF-8 JSON, keys in field order; fails only for a workspace
  // that is not valid UTF-8.
  [[nodiscard]] Result<std::string> wire_form() const;
  // SHA-256 of the wire form, 64 lower-case hexadecimal digits.
  [[nodiscard]] Result<std::string> digest() const;
};

struct RemoteReply {
  std::string id;
  std::optional<nlohmann::json> result;  // never holds null
  std::optional<std::string> error;
  bool uncertain = false;
};

// An object of exactly the four keys (`id` and `uncertain` required) or an
// array of the four values; whitespace may surround it.
[[nodiscard]] Result<RemoteReply> read_reply(std::string_view bytes);
[[nodiscard]] Result<RemoteReply> read_reply_value(const nlohmann::json& value);
// All four keys, null for an absent result or error.
nlohmann::ordered_json reply_to_json(const RemoteReply& reply);

}  // namespace corvandel::remote::control
