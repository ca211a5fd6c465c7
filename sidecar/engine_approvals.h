// The approvals that wait in the window, as the engine serves them to the
// window's own pages and to paired phones: listed and decided through the
// desktop's control socket. A decision carries the engine's own token,
// without which the desktop refuses it: agents reach that socket too, but
// are never given the engine's token, and the engine's MCP endpoint, which
// they may reach, decides nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sidecar/answers.h"

namespace corvandel::sidecar::engine_approvals {

// {"approvals": [request…], "next_cursor", "total"}, oldest first; `status`
// may only be "pending".
Reply list(const std::optional<std::string_view>& status, const std::optional<std::string_view>& cursor);
// Body {"decision": "allow" | "deny", "reason": text, with a denial only}.
Reply decide(std::string_view approval_id, std::string_view body, const std::string& engine_token);

}  // namespace corvandel::sidecar::engine_approvals
