// MCP over standard input and output, as agents start a local MCP server:
// one JSON-RPC message per line each way. Both stdio roles of `corvandel
// mcp` (the chat approval broker and the agent tools) serve through this
// loop and differ only in their tools.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvandel::sidecar::mcp_stdio {

struct Tools {
  // The "tools" list of a tools/list answer.
  std::function<nlohmann::ordered_json()> list;
  // The compact text of the whole answer message to one tools/call request
  // with this id and these params.
  std::function<std::string(const nlohmann::json& id, const nlohmann::json& params)> call;
};

// Serves standard input until it ends; the exit status.
int serve(const Tools& tools);

}  // namespace corvandel::sidecar::mcp_stdio
