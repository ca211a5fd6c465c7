// `corvandel mcp`: the MCP server (one JSON-RPC message per line on
// standard input and output) through which coding agents reach the
// program's tools. Every tool call goes to the running desktop as a
// control call of the same name with the tool's arguments; the desktop's
// answer goes back to the agent as one text item of compact JSON, its
// refusal as an error result with its message.
#pragma once

namespace corvandel::sidecar {

// Serves standard input until it ends; the exit status.
int run_agent_tools();

}  // namespace corvandel::sidecar
