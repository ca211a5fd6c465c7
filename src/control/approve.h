// The approval and webhook methods of the control socket:
//   list_pending_approvals                          → {"approvals": […]}
//   approve_permission (request_id, decision, reason?, remember?)
//                                                   → {"decision","request_id","tool_name"}
//   request_approval (tool_name, source?, chat_id?, run_id?, input?)
//                                                   → {"decision","reason","request_id"}, after the decision
//   notify_test                                     → {"delivered": bool}
// and the receipt every approval decision leaves.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/control/approvals/approvals.h"
#include "core/control/protocol/protocol.h"
#include "src/control/handlers.h"

namespace corvandel::control::approve {

protocol::CallResult list_pending_approvals(const handlers::Context& context);
// Decides any waiting request but allows none that came in over the
// control socket ("denied"): an agent must not approve its own tool use.
protocol::CallResult approve_permission(const handlers::Context& context, const nlohmann::json& params);
// Blocks its connection until the request is decided or expires.
protocol::CallResult request_approval(const handlers::Context& context, const nlohmann::json& params);
protocol::CallResult notify_test(const handlers::Context& context);

// "approval <id> is not pending", as a control call hears it.
protocol::ControlError not_pending(const approvals::ApprovalError& error);

// Appends the receipt of a decision: scope "approve", tool
// "approve_permission", the decision, request id and tool name, and as
// detail the request's chat, else its run. A failure is written to the app
// log; the decision stands.
void record_decision(const std::string& client, const approvals::ApprovalRequest& request,
                     approvals::Decision decision);

}  // namespace corvandel::control::approve
