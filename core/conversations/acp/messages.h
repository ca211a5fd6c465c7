// The JSON-RPC envelope and the ACP messages this program writes. The
// members each client sends are fixed here so that both clients stay in
// step with the protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvandel::acp {

// {"jsonrpc":"2.0","id":id,"method":method,"params":params}
nlohmann::json request(std::uint64_t id, std::string_view method, nlohmann::json params);
// {"jsonrpc":"2.0","method":method,"params":params}
nlohmann::json notification(std::string_view method, nlohmann::json params);
// {"jsonrpc":"2.0","id":id,"result":result}; the agent's id goes back as it came.
nlohmann::json response(const nlohmann::json& id, nlohmann::json result);
// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}
nlohmann::json error_response(const nlohmann::json& id, int code, std::string_view message);

// The permission outcome: "selected" with the option, or "cancelled".
nlohmann::json permission_outcome(const std::optional<std::string>& option_id);

// "initialize" params of the desktop chat's driver: no file-system or
// terminal support, the product's version.
nlohmann::json chat_initialize_params();
// "initialize" params of the conversation client: no capabilities, a
// title, and the client's own fixed version.
nlohmann::json conversation_initialize_params();

// The "session/prompt" params: the prompt as one text block.
nlohmann::json prompt_params(std::string_view session_id, std::string_view text);
// The "session/cancel" notification for a session.
nlohmann::json cancel_message(std::string_view session_id);

// The member `key` of `value` when `value` is an object holding it, else
// nullptr; agents' messages are read through it so that a member of the
// wrong shape reads as missing.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);
// A copy of the member, or null when `value` has none.
nlohmann::json member_or_null(const nlohmann::json& value, std::string_view key);
// The member when it is a text.
std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key);
// A non-negative JSON integer.
std::optional<std::uint64_t> request_id(const nlohmann::json& id);

}  // namespace corvandel::acp
