// The desktop's side of the control plane. control::start (at the end of
// the setup hook) makes the one approvals queue of the process, tells the
// window every change of its waiting approvals ("corvandel://approvals",
// {"added": [request…], "removed": [id…]}) and the projects' event feeds,
// and starts the control server
// with the desktop's handlers; ControlState is registered only when the
// server started. control::shutdown (first thing at exit) denies what
// still waits and stops the server, cancelling the calls in progress. The
// window's commands:
//   approvals_pending                                         → [ApprovalRequest…]
//   approvals_decide (requestId, decision, reason?, remember?) → null
//   control_reply (id, result?, error?)                        → null
//   notify_event (kind, chatId?, title, agent?, project?, summary) → bool
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/base/util/error.h"
#include "core/control/approvals/feed.h"
#include "core/control/server/server.h"
#include "src/control/handlers.h"
#include "src/shell/app.h"
#include "src/shell/commands.h"

namespace corvandel::control {

// Registered while the control server runs; its server slot is emptied at
// exit.
struct ControlState {
  handlers::Context context;
  // Tells the projects' event feeds of the approvals; none when its thread
  // could not start.
  std::shared_ptr<approvals::feed::Writer> feed;
  std::mutex server_mutex;
  std::optional<server::ControlServer> server;
};

// Fails when the server cannot start; the caller goes on without the
// control plane.
[[nodiscard]] Result<void> start(shell::App& app);
// Denies every waiting approval ("Corvandel quit before a decision"), ends
// the window's pending requests, stops the server, cancels the calls in
// progress (their processes ended within 1.5 s) and waits for its
// connections and webhooks. Nothing without ControlState.
void shutdown(shell::App& app);

// Every approval decided in the desktop: decides it in the queue and
// records a receipt. The error is the queue's text.
tl::expected<void, std::string> decide_approval(ControlState& state, const std::string& request_id, bool deny,
                                                std::optional<std::string> reason, bool remember);
// "allow" or "deny", else "unknown decision <text>".
tl::expected<void, std::string> approvals_decide(ControlState& state, const std::string& request_id,
                                                 const std::string& decision, std::optional<std::string> reason,
                                                 bool remember);
// The window's answer to a bridge request: the error when given, else the
// result (null when absent).
void control_reply(ControlState& state, const std::string& id, std::optional<nlohmann::json> result,
                   std::optional<std::string> error);

void register_control_commands(shell::CommandTable& table);

}  // namespace corvandel::control
