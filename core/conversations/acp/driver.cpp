/*
 * Sorts each agent message by whether it has a method and an id, and answers with a list of
 * outputs. A message without a method is a response, matched through pending_ to the step that
 * call noted when it numbered the request. One with both is a request from the agent, answered at
 * once or passed on as a permission question. One with only a method is a notice, of which session
 * updates become chat events. Once finished_ is set, later messages give nothing.
 */
#include "core/conversations/acp/driver.h"

#include <nlohmann/json.hpp>

#include "core/conversations/acp/driver_internal.h"
#include "core/conversations/acp/messages.h"
#include "core/conversations/acp/permission.h"

namespace corvandel::acp {

using nlohmann::json;

namespace {

// JSON-RPC's "method not found".
constexpr int kMethodNotFound = -32601;

std::optional<std::string> tool_kind(const json& params) {
  const json* tool_call = member(params, "toolCall");
  return tool_call == nullptr ? std::nullopt : text_member(*tool_call, "kind");
}

const json& options_of(const json& params) {
  // Static because the function returns a reference, which must stay valid after the return.
  static const json kNone = json::array();
  const json* options = member(params, "options");
  return options != nullptr && options->is_array() ? *options : kNone;
}

}  // namespace

std::string_view step_name(Step step) {
  switch (step) {
    case Step::Initialize: return "Initialize";
    case Step::OpenSession: return "OpenSession";
    case Step::Prompt: return "Prompt";
  }
  return "Prompt";
}

std::pair<Driver, std::vector<Output>> Driver::start(TurnRequest request) {
  Driver driver(std::move(request));
  std::vector<Output> outputs{driver.call(Step::Initialize, "initialize", chat_initialize_params())};
  return {std::move(driver), std::move(outputs)};
}

Output Driver::call(Step step, std::string_view method, json params) {
  // Incremented first, so ids start at 1; the entry in pending_ is what later lets on_response
  // recognise the answer.
  const std::uint64_t id = ++next_id_;
  pending_[id] = step;
  return Output{Output::Send{request(id, method, std::move(params))}};
}

std::vector<Output> Driver::handle(const json& message) {
  if (finished_) return {};
  const std::optional<std::string> method = text_member(message, "method");
  const json* id = member(message, "id");
  if (!method) return id == nullptr ? std::vector<Output>{} : on_response(*id, message);
  if (id != nullptr) return on_request(*method, *id, message);
  // While an earlier session is being loaded, its updates are dropped here instead of being passed
  // to the chat again.
  if (*method == "session/update" && !replaying_) {
    return {events::event("update", "update", member_or_null(member_or_null(message, "params"), "update"))};
  }
  return {};
}

std::vector<Output> Driver::on_request(const std::string& method, const json& id, const json& message) {
  if (method != "session/request_permission") {
    // A request needs a response even when it is not supported, or the agent could wait for one
    // indefinitely.
    return {Output{Output::Send{error_response(id, kMethodNotFound, method + " is not supported by Corvandel")}}};
  }
  const json params = member_or_null(message, "params");
  if (turn_.mode == "ask") return {Output{Output::Permission{id, params}}};
  return answer_permission(id, choose_option(turn_.mode, tool_kind(params), options_of(params)));
}

std::vector<Output> Driver::answer_permission(const json& id, const std::optional<std::string>& option_id) const {
  return {Output{Output::Send{response(id, permission_outcome(option_id))}}};
}

std::vector<Output> Driver::fail_turn(std::vector<Output> outputs, std::string message) {
  outputs.push_back(events::error(std::move(message)));
  outputs.push_back(Output{Output::Done{}});
  finished_ = true;
  return outputs;
}

}  // namespace corvandel::acp
