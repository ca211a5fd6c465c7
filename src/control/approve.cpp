#include "src/control/approve.h"

#include <utility>

#include "core/base/util/json.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/control/receipts/receipts.h"
#include "src/applog/applog.h"
#include "src/control/params.h"

namespace corvandel::control::approve {

using nlohmann::json;
using protocol::ControlError;
using protocol::ErrorCode;

namespace {

constexpr std::size_t kSummaryBytes = 400;

tl::expected<approvals::Decision, ControlError> decision_of(const json& params) {
  auto text = params::required_text(params, "decision");
  if (!text) return tl::unexpected(std::move(text).error());
  if (*text == "allow") return approvals::Decision::Allow;
  if (*text == "deny") return approvals::Decision::Deny;
  return tl::unexpected(ControlError::invalid("decision must be allow or deny, not " + *text));
}

approvals::ApprovalRequest request_of(const json& params, std::string tool_name) {
  approvals::ApprovalRequest request;
  // Named here rather than by the queue, so that it is known to come from
  // the socket before anybody can decide it.
  request.id = util::new_uuid_v4();
  request.source = params::optional_text(params, "source").value_or("claude");
  request.chat_id = params::optional_text(params, "chat_id");
  request.run_id = params::optional_text(params, "run_id");
  request.tool_name = std::move(tool_name);
  request.input = params::value(params, "input");
  return request;
}

notify::Event permission_needed(const approvals::ApprovalRequest& request) {
  return notify::Event{notify::EventKind::PermissionNeeded,
                       request.source + " wants to use " + request.tool_name,
                       util::truncate(util::to_compact(request.input), kSummaryBytes),
                       request.chat_id,
                       request.source,
                       std::nullopt,
                       request.id};
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

ControlError not_pending(const approvals::ApprovalError& error) { return {ErrorCode::NotFound, error.message()}; }

void record_decision(const std::string& client, const approvals::ApprovalRequest& request,
                     approvals::Decision decision) {
  receipts::Draft draft{client,
                        "approve",
                        "approve_permission",
                        json{{"decision", approvals::decision_name(decision)},
                             {"request_id", request.id},
                             {"tool_name", request.tool_name}},
                        "ok",
                        std::nullopt,
                        request.chat_id ? request.chat_id : request.run_id};
  if (auto appended = receipts::append(draft); !appended) {
    applog::write("approval receipt not recorded: " + appended.error().full_message());
  }
}

protocol::CallResult list_pending_approvals(const handlers::Context& context) {
  return json{{"approvals", approvals::to_json(context.queue->pending())}};
}

protocol::CallResult approve_permission(const handlers::Context& context, const json& params) {
  auto request_id = params::required_text(params, "request_id");
  if (!request_id) return tl::unexpected(std::move(request_id).error());
  auto decision = decision_of(params);
  if (!decision) return tl::unexpected(std::move(decision).error());
  if (*decision == approvals::Decision::Allow && context.socket_requests->contains(*request_id)) {
    return tl::unexpected(ControlError{ErrorCode::Denied, "approval " + *request_id +
                                                              " was requested over the control socket; only the "
                                                              "Corvandel window can allow it"});
  }
  approvals::Resolution resolution{*decision, params::flag(params, "remember"),
                                   params::optional_text(params, "reason")};
  auto decided = context.queue->decide(*request_id, std::move(resolution));
  if (!decided) return tl::unexpected(not_pending(decided.error()));
  record_decision("control", *decided, *decision);
  return json{{"decision", approvals::decision_name(*decision)},
              {"request_id", decided->id},
              {"tool_name", decided->tool_name}};
}

protocol::CallResult request_approval(const handlers::Context& context, const json& params) {
  auto tool_name = params::required_text(params, "tool_name");
  if (!tool_name) return tl::unexpected(std::move(tool_name).error());
  approvals::ApprovalRequest request = request_of(params, std::move(*tool_name));
  if (auto key = approvals::scope_key(request); key && context.queue->remembered(*key, request.tool_name)) {
    return json{{"decision", "allow"}, {"remembered", true}};
  }
  context.socket_requests->add(request.id);
  const approvals::ApprovalRequest stored = context.queue->submit(std::move(request));
  context.notifier->push(permission_needed(stored));
  const approvals::Resolution outcome = context.queue->wait(stored.id);
  context.socket_requests->remove(stored.id);
  return json{{"decision", approvals::decision_name(outcome.decision)},
              {"reason", optional_text(outcome.reason)},
              {"request_id", stored.id}};
}

protocol::CallResult notify_test(const handlers::Context& context) {
  notify::Event test{notify::EventKind::Test, "Corvandel webhook test", "Sent from the desktop control socket"};
  auto delivered = notify::deliver(test, context.notifier->stopping());
  if (!delivered) return tl::unexpected(ControlError{ErrorCode::Internal, delivered.error().full_message()});
  return json{{"delivered", *delivered}};
}

}  // namespace corvandel::control::approve
