/*
 * Carries approval requests from the engine's HTTP side to the desktop's control socket and turns
 * the results back into replies. Both entry points settle what they can from the request alone,
 * build a params object and hand it to one helper, which opens a connection for that single call.
 * A failed connection and a refusal by the desktop arrive as the same error type, so one mapping
 * answers both. Nothing is kept between calls.
 */
#include "sidecar/engine_approvals.h"

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/control/server/paths.h"
#include "sidecar/control_client.h"

namespace corvandel::sidecar::engine_approvals {

namespace {

namespace protocol = control::protocol;
using nlohmann::json;
using protocol::ErrorCode;

constexpr int kPageRows = 200;
// Counted in bytes, not characters: 2000 bytes pass and 2001 are refused, so text outside ASCII
// reaches the limit with fewer characters.
constexpr std::size_t kMaxReasonBytes = 2000;

// No window listening, or one that is there but does not answer (stopped,
// or unable to make its socket): the phone is told which.
Reply window_unavailable(const protocol::ControlError& error) {
  // Only the plain error gets the stock answer; another one with the same code keeps the stock
  // status and code but brings its own message.
  if (error == protocol::ControlError::not_running()) return error_reply(kWindowNotRunning);
  return error_reply(kWindowNotRunning.status, kWindowNotRunning.code, error.message, kWindowNotRunning.retry_safe);
}

// The desktop's refusal as the engine's answer.
Reply desktop_refusal(const protocol::ControlError& error) {
  switch (error.code) {
    case ErrorCode::NotRunning: return window_unavailable(error);
    case ErrorCode::NotFound: return error_reply(kApprovalNotWaiting);
    case ErrorCode::InvalidParams: return error_reply(400, "invalid", error.message, false);
    default: return internal_error(Error::msg(error.message));
  }
}

protocol::CallResult ask_desktop(protocol::Method method, const json& params) {
  auto desktop = ControlClient::connect(control::paths::ControlPaths::from_env());
  if (!desktop) return tl::unexpected(desktop.error());
  return desktop->call(protocol::method_name(method), params);
}

}  // namespace

Reply list(const std::optional<std::string_view>& status, const std::optional<std::string_view>& cursor) {
  if (status && *status != "pending") return error_reply(kOnlyPendingApprovals);
  json params = {{"limit", kPageRows}};
  if (cursor) params["cursor"] = std::string(*cursor);
  protocol::CallResult listed = ask_desktop(protocol::Method::ListPendingApprovals, params);
  if (!listed) return desktop_refusal(listed.error());
  return json_reply(nlohmann::ordered_json(*listed));
}

Reply decide(std::string_view approval_id, std::string_view body, const std::string& engine_token) {
  auto value = util::parse_strict(body);
  if (!value) return error_reply(kBodyNotJson);
  if (!value->is_object()) return error_reply(kBodyNotObject);
  // value() throws on anything but an object, hence the check before it. A missing decision
  // becomes null, which equals neither word and is refused like a wrong one.
  const json decision = value->value("decision", json());
  if (decision != "allow" && decision != "deny") return error_reply(kBadDecision);
  json params = {{"engine_token", engine_token}, {"request_id", std::string(approval_id)}, {"decision", decision}};
  // A null reason counts as none. With an allow, any other reason is refused, even an empty
  // string.
  if (auto reason = value->find("reason"); reason != value->end() && !reason->is_null()) {
    if (decision != "deny" || !reason->is_string()) return error_reply(kBadReason);
    if (reason->get_ref<const std::string&>().size() > kMaxReasonBytes) return error_reply(kBadReason);
    params["reason"] = *reason;
  }
  protocol::CallResult decided = ask_desktop(protocol::Method::EngineDecideApproval, params);
  if (!decided) return desktop_refusal(decided.error());
  return json_reply({{"approval_id", approval_id}, {"decision", decision}});
}

}  // namespace corvandel::sidecar::engine_approvals
