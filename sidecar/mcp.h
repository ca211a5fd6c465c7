// The engine's MCP endpoint ("/v0/mcp", MCP's streamable HTTP transport:
// one JSON-RPC message posted per request, answered with JSON). A caller
// holding a join token opens a session with `initialize`, which answers a
// fresh "Mcp-Session-Id"; every later message names that session. It
// serves `ping`, and `tools/list` and `tools/call` of the agents' tools
// (tool_table.h), each call kept to the join token's project
// (tool_scope.h) and answered by the desktop.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sidecar/answers.h"

namespace corvandel::sidecar {

class McpEndpoint {
 public:
  // `caller` names who presented the request (the join token's digest); a
  // session serves only the caller that opened it. `project_id` is the
  // token's project.
  Reply handle(std::string_view caller, std::string_view project_id, const std::optional<std::string>& session_id,
               std::string_view body);
  // What handle() answers when that needs no more than memory: every
  // message but a tools/call of an open session, which asks the desktop.
  std::optional<Reply> answer_from_memory(std::string_view caller, const std::optional<std::string>& session_id,
                                          std::string_view body);

 private:
  // Sessions live as long as the engine; the oldest goes when more than
  // this many are open.
  static constexpr std::size_t kMaxSessions = 256;

  // None for a tools/call of an open session.
  std::optional<Reply> answer_message(std::string_view caller, const std::optional<std::string>& session_id,
                                      const nlohmann::json& message);
  Reply initialize(std::string_view caller, const nlohmann::json& message);
  bool known_session(std::string_view caller, const std::string& session_id);

  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> callers_;  // session id -> caller
  std::deque<std::string> order_;  // session ids, oldest first
};

}  // namespace corvandel::sidecar
