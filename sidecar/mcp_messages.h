// The JSON-RPC 2.0 messages of MCP that all of the program's MCP servers
// speak: the engine's endpoint over HTTP (mcp.h), and over standard input
// and output the chat approval broker (broker.h) and the agent tools
// (agent_tools.h).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvandel::sidecar::mcp_messages {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

enum class Kind { Request, Notification, Response, Invalid };

// A single message (no batch) with "jsonrpc" "2.0"; a request's id is a
// string or an integer.
Kind kind_of(const nlohmann::json& message);

// {"jsonrpc":"2.0","id":id,"result":value}
nlohmann::ordered_json result(const nlohmann::json& id, nlohmann::ordered_json value);
// The compact text of result(id, value), given the compact text of value.
std::string result_text(const nlohmann::json& id, std::string_view value_text);
// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}
nlohmann::ordered_json error(const nlohmann::json& id, int code, std::string_view message);
// The answer to "initialize": the client's protocol version when this
// server speaks it, else the newest; tools that do not change.
nlohmann::ordered_json initialize_result(const nlohmann::json& message);

}  // namespace corvandel::sidecar::mcp_messages
