// The agent tools that need no desktop window: what the control server's
// call handler passes on for every tool the desktop does not answer
// itself. The general tools (projects, chats, headless chat turns,
// automations, receipts) are answered here from stored state, the dot and
// maintenance tools go to their own services, and the four that only the
// desktop can answer say so.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "core/control/protocol/protocol.h"

namespace corvandel::mcp_server::fallback {

// One tool call; keeps nothing between calls.
control::protocol::CallResult serve(control::protocol::Method tool, const nlohmann::json& params);

// The project folders the desktop knows, as stored: its recent projects
// (duplicates kept), then the project folder of each desktop chat not yet
// listed.
tl::expected<std::vector<std::string>, control::protocol::ControlError> known_paths();

}  // namespace corvandel::mcp_server::fallback
