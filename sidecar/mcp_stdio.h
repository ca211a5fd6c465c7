// MCP over standard input and output, as agents start a local MCP server:
// one JSON-RPC message per line each way. Both stdio roles of `corvandel
// mcp` (the chat approval broker and the agent tools) serve through this
// loop and differ only in their tools.
//
// A call that waits for a person runs on a thread of its own while the
// loop reads on: `ping` is answered meanwhile, "notifications/cancelled"
// for it withdraws its question (no answer follows), and the end of input
// withdraws every such call before the server exits. At most 16 wait at
// once; one more is refused at once.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvandel::sidecar::mcp_stdio {

inline constexpr std::size_t kMostWaiting = 16;

struct Tools {
  // The "tools" list of a tools/list answer.
  std::function<nlohmann::ordered_json()> list;
  // The compact text of the whole answer message to one tools/call request
  // with this id and these params. `cancelled` ends a call that waits: its
  // connection to the desktop is closed, which withdraws its question.
  std::function<std::string(const nlohmann::json& id, const nlohmann::json& params, const std::stop_token& cancelled)>
      call;
  // Whether the call waits for a person rather than for the desktop alone.
  std::function<bool(const nlohmann::json& params)> waits;
  // The compact text of the answer to a call that waits, refused with
  // this sentence.
  std::function<std::string(const nlohmann::json& id, const std::string& why)> refuse;
};

// Serves standard input until it ends; the exit status.
int serve(const Tools& tools);

}  // namespace corvandel::sidecar::mcp_stdio
