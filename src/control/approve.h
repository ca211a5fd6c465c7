// The approval and webhook methods of the control socket:
//   list_pending_approvals (limit?, cursor?)        → {"approvals": […], "next_cursor", "total"}
//   approve_permission                              → always "denied": agents never decide
//   request_approval (tool_name, source?, chat_id?, run_id?, input?)
//                                                   → {"decision","reason","request_id"}, after the decision
//   notify_test                                     → {"delivered": bool}
//   engine_decide_approval (engine_token, request_id, decision, reason?)
//                                                   → null; only with the engine's own token
// and the receipt every approval decision leaves.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "core/control/approvals/approvals.h"
#include "core/control/protocol/protocol.h"
#include "src/control/handlers.h"

namespace corvandel::control::approve {

// The largest compact JSON of a request's "input" an agent may send.
inline constexpr std::size_t kMaxInputBytes = 256 * 1024;
// Waiting requests on one page: at most "limit" (1 to 200, 20 by default)
// and about this many bytes of records (always at least one record).
inline constexpr std::size_t kPageBytes = 512 * 1024;

// A page of the waiting requests, oldest first, from "cursor" on (the
// "next_cursor" of the page before; null on the last page).
protocol::CallResult list_pending_approvals(const handlers::Context& context, const nlohmann::json& params);
// Refused ("denied") whatever it names: whoever reaches the control socket
// acts for an agent, and approvals are decided by the user, in the window
// or on a paired phone.
protocol::CallResult approve_permission();
// Blocks its connection until the request is decided, expires, or its
// caller hangs up (`withdrawn`: the request is then dropped). Refused
// ("busy") while the queue's limits are reached, and ("invalid_params")
// for an input larger than kMaxInputBytes.
protocol::CallResult request_approval(const handlers::Context& context, const nlohmann::json& params,
                                      const std::stop_token& withdrawn);
protocol::CallResult notify_test(const handlers::Context& context);
// The decision the local engine carries for the window or a paired phone.
// The call must hold the token the engine keeps in api.token: agents reach
// the control socket too, but the engine never gives its token out, so a
// call without it is refused ("denied") and decides nothing.
protocol::CallResult engine_decide_approval(const handlers::Context& context, const nlohmann::json& params);

// Decides a waiting request and records the receipt under `client`. The
// error is the queue's text.
tl::expected<void, std::string> decide(const handlers::Context& context, const std::string& request_id, bool deny,
                                       std::optional<std::string> reason, bool remember, const std::string& client);

// Appends the receipt of a decision: scope "approve", tool
// "approve_permission", the decision, request id and tool name, and as
// detail the request's chat, else its run. A failure is written to the app
// log; the decision stands.
void record_decision(const std::string& client, const approvals::ApprovalRequest& request,
                     approvals::Decision decision);

}  // namespace corvandel::control::approve
