// The MCP relay: one JSON-RPC message from the page posted unchanged to the
// local engine's /v0/mcp with the caller's bearer token and MCP session
// headers, and the engine's raw answer handed back. It neither starts the
// engine nor reads its token file. The front-end command
//   engine_mcp (bearer, body, sessionId?, protocolVersion?)
//     → {"status", "body", "content_type", "session_id"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "src/shell/commands.h"

namespace corvandel::engine::mcp {

inline constexpr const char* kRefused = "This call cannot reach the workspace.";
inline constexpr std::size_t kMaxBody = 256 * 1024;

struct McpRequest {
  std::string bearer;
  // Forwarded byte for byte.
  std::string body;
  std::optional<std::string> session_id;
  std::optional<std::string> protocol_version;
};

struct McpReply {
  std::uint16_t status = 0;
  // The reply body as text, invalid UTF-8 replaced.
  std::string body;
  std::optional<std::string> content_type;
  std::optional<std::string> session_id;
};

nlohmann::ordered_json reply_json(const McpReply& reply);

// kRefused, before any connection, when the request breaks the form rules:
// session id and protocol version 1 to 256 printable ASCII bytes (space
// included), a bearer "cvjt_" + 8 to 256 letters, digits, "-" or "_", a
// body of at most 256 KiB.
tl::expected<void, std::string> check_request(const McpRequest& request);

// The exact request bytes posted to /v0/mcp.
std::string request_bytes(std::uint16_t port, const McpRequest& request);

// Blocks for the whole exchange (30 s per read or write, 16 MiB read at
// most). Any status is a result; everything else that goes wrong is
// "Could not reach Corvandel on this computer."
tl::expected<McpReply, std::string> relay_mcp(std::uint16_t port, const McpRequest& request);

void register_engine_mcp(shell::CommandTable& table);

}  // namespace corvandel::engine::mcp
