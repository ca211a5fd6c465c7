// Internal to memory_bridge: reading MCP replies of a memory server.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvandel::memory_bridge::mcp {

// The reply to request `id`: "jsonrpc" "2.0", an integer `id` equal to it,
// and no `method` (a server's own request with that id is no reply).
bool matches_reply(const nlohmann::json& message, std::int64_t id);

// Strings of an array's items, one per line: each item's `text`, else its
// `content`, else the item itself when it is a string. Empty for anything
// but an array.
std::string join_results(const nlohmann::json& value);
// The `text` strings of `content`'s items, one per line.
std::string join_content(const nlohmann::json& result);
// The text of a tool result: its content's text, else its `text`, else its
// `results`; text that is JSON with `results` or `text` gives those.
std::string result_text(const nlohmann::json& result);

}  // namespace corvandel::memory_bridge::mcp
