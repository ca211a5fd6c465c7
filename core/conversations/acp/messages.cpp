/*
 * Builds the JSON-RPC envelopes and ACP payloads as plain json values, and reads members out of
 * received ones without throwing on a wrong shape. Nothing here does I/O or keeps state: a caller
 * encodes and sends what the builders return. The named-member readers go through member, so a
 * value that is no object and an object without the key look the same to callers.
 */
#include "core/conversations/acp/messages.h"

#include <nlohmann/json.hpp>

#include "core/base/util/product.h"

namespace corvandel::acp {

using nlohmann::json;

namespace {
constexpr std::string_view kJsonRpc = "2.0";
constexpr int kProtocolVersion = 1;
// The conversation client's own version, not the application's.
constexpr std::string_view kConversationClientVersion = "0.5.0";
}  // namespace

json request(std::uint64_t id, std::string_view method, json params) {
  return json{{"jsonrpc", kJsonRpc}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

json notification(std::string_view method, json params) {
  return json{{"jsonrpc", kJsonRpc}, {"method", method}, {"params", std::move(params)}};
}

json response(const json& id, json result) {
  return json{{"jsonrpc", kJsonRpc}, {"id", id}, {"result", std::move(result)}};
}

json error_response(const json& id, int code, std::string_view message) {
  return json{{"jsonrpc", kJsonRpc}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json permission_outcome(const std::optional<std::string>& option_id) {
  if (!option_id) return json{{"outcome", {{"outcome", "cancelled"}}}};
  // The "outcome" member holds an object with an "outcome" of its own: option "a" gives
  // {"outcome":{"outcome":"selected","optionId":"a"}}.
  return json{{"outcome", {{"outcome", "selected"}, {"optionId", *option_id}}}};
}

json chat_initialize_params() {
  return json{
      {"protocolVersion", kProtocolVersion},
      {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
      {"clientInfo", {{"name", "corvandel"}, {"version", util::kProductVersion}}},
  };
}

json conversation_initialize_params() {
  return json{
      {"protocolVersion", kProtocolVersion},
      {"clientCapabilities", json::object()},
      {"clientInfo", {{"name", "corvandel"}, {"title", "Corvandel"}, {"version", kConversationClientVersion}}},
  };
}

json prompt_params(std::string_view session_id, std::string_view text) {
  // The explicit json::array keeps the prompt a list; a braced list of pairs alone would become an
  // object.
  return json{{"sessionId", session_id}, {"prompt", json::array({{{"type", "text"}, {"text", text}}})}};
}

json cancel_message(std::string_view session_id) {
  return notification("session/cancel", json{{"sessionId", session_id}});
}

// The pointer leads into `value`, so it must not outlive it; use member_or_null on a temporary.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

json member_or_null(const json& value, std::string_view key) {
  const json* found = member(value, key);
  return found == nullptr ? json(nullptr) : *found;
}

std::optional<std::string> text_member(const json& value, std::string_view key) {
  const json* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::uint64_t> request_id(const json& id) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  // A json built from a signed integer is stored as signed even when it is not negative, so 7 may
  // arrive by either branch; -1, 7.0 and "7" give none.
  if (id.is_number_integer() && id.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(id.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace corvandel::acp
