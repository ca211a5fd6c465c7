/*
 * Turns permission prompts from Claude Code into approvals asked of the desktop. run_broker gives
 * mcp_stdio::serve its callbacks; a tool call goes through call_permission_prompt, which checks
 * the arguments, then ask_desktop, which opens a control connection for that one prompt, then
 * prompt_answer, which wraps the verdict. Failing to get the desktop's answer becomes a deny with
 * a message, while a malformed call gets a JSON-RPC error. Prompts share nothing here but the
 * read-only BrokerArgs.
 */
#include "sidecar/broker.h"

#include <iostream>
#include <stop_token>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/control/server/paths.h"
#include "sidecar/control_client.h"
#include "sidecar/mcp_messages.h"
#include "sidecar/mcp_stdio.h"

namespace corvandel::sidecar {

namespace {

namespace messages = mcp_messages;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kTool = "permission_prompt";

ordered_json tool_description() {
  ordered_json input_schema = {
      {"type", "object"},
      {"properties",
       {{"tool_name", {{"type", "string"}}}, {"input", {{"type", "object"}}}, {"tool_use_id", {{"type", "string"}}}}},
      {"required", {"tool_name", "input"}},
  };
  return {{"name", kTool},
          {"description", "Asks the Corvandel user to allow or deny one tool use of this chat."},
          {"inputSchema", std::move(input_schema)}};
}

// Starts as a deny, so only an explicit allow lets the tool run.
struct Verdict {
  bool allowed = false;
  std::string message;  // why, for a deny
};

// request_approval waits for the user (or the approval's expiry), unless
// `cancelled` withdraws it first.
Verdict ask_desktop(const BrokerArgs& broker, const std::string& tool_name, const json& input,
                    const std::stop_token& cancelled) {
  json params = {{"tool_name", tool_name}, {"run_id", broker.run_id}, {"input", input}};
  if (broker.chat_id) params["chat_id"] = *broker.chat_id;
  auto client = ControlClient::connect(control::paths::ControlPaths::from_env());
  // Declared after `client` so that it is destroyed first: its destructor waits for a callback
  // running on another thread, which still uses `client`. If the stop came during connect, the
  // callback runs right here and the call below fails.
  std::stop_callback hang_up(cancelled, [&client] {
    if (client) client->hang_up();
  });
  auto answer = client ? client->call("request_approval", params) : tl::unexpected(client.error());
  // Tested before the general failure, so a withdrawn prompt is not logged as an error. An answer
  // that arrived before the stop still counts.
  if (!answer && cancelled.stop_requested()) return {false, "The prompt was cancelled."};
  if (!answer) {
    std::cerr << "corvandel mcp: no approval for " << tool_name << ": " << answer.error().message << std::endl;
    return {false, answer.error().message};
  }
  if (!answer->is_object()) return {false, "The desktop's answer could not be read."};
  auto decision = answer->find("decision");
  // Only the exact string "allow" allows; a missing decision, another type or another word denies.
  const bool allowed = decision != answer->end() && *decision == "allow";
  auto reason = answer->find("reason");
  std::string message = reason != answer->end() && reason->is_string() ? reason->get<std::string>()
                                                                       : "The user denied this tool use.";
  return {allowed, std::move(message)};
}

// What Claude Code reads from a permission prompt tool: one text item whose
// text is {"behavior":"allow","updatedInput":…} or {"behavior":"deny",
// "message":…}.
ordered_json prompt_answer(const Verdict& verdict, const json& input) {
  // An allow must carry the input back, and it goes unchanged; the verdict's message is read for a
  // deny only.
  ordered_json decision = verdict.allowed
                              ? ordered_json{{"behavior", "allow"}, {"updatedInput", input}}
                              : ordered_json{{"behavior", "deny"}, {"message", verdict.message}};
  return {{"content", {{{"type", "text"}, {"text", util::to_compact(decision)}}}}};
}

ordered_json call_permission_prompt(const BrokerArgs& broker, const json& id, const json& params,
                                    const std::stop_token& cancelled) {
  // The object test must come first, because value() throws on any other type of JSON.
  if (!params.is_object() || params.value("name", json()) != kTool) {
    return messages::error(id, messages::kInvalidParams, "Unknown tool; this server has permission_prompt only");
  }
  auto arguments = params.find("arguments");
  // Each test guards the next: the iterator is valid before it is read, and tool_name is known to
  // be a string before get_ref takes it as one.
  if (arguments == params.end() || !arguments->is_object() || !arguments->contains("tool_name") ||
      !(*arguments)["tool_name"].is_string() || (*arguments)["tool_name"].get_ref<const std::string&>().empty()) {
    return messages::error(id, messages::kInvalidParams, "permission_prompt needs tool_name");
  }
  // A missing or non-object input becomes {}. The same value goes to the desktop and back in an
  // allow, so what runs is what the user was asked about.
  const json input = arguments->contains("input") && (*arguments)["input"].is_object() ? (*arguments)["input"]
                                                                                        : json::object();
  return messages::result(id,
                          prompt_answer(ask_desktop(broker, (*arguments)["tool_name"], input, cancelled), input));
}

}  // namespace

std::optional<BrokerArgs> read_broker_args(std::span<const std::string_view> args) {
  std::optional<std::string> run_id, client, chat_id;
  // Reads pairs of option and value: "--broker r1 --chat c2" gives run r1 and chat c2, while
  // "--broker r1 --chat" stops at i = 2, where no value is left.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return std::nullopt;
    std::optional<std::string>* slot = args[i] == "--broker"   ? &run_id
                                       : args[i] == "--client" ? &client
                                       : args[i] == "--chat"   ? &chat_id
                                                               : nullptr;
    // An option given with an empty value still fills its slot, so repeating it is refused too.
    if (slot == nullptr || slot->has_value()) return std::nullopt;
    *slot = std::string(args[i + 1]);
  }
  if (!run_id) return std::nullopt;
  return BrokerArgs{std::move(*run_id), std::move(chat_id)};
}

int run_broker(const BrokerArgs& broker) {
  // Every prompt waits for the user.
  return mcp_stdio::serve({.list = [] { return ordered_json::array({tool_description()}); },
                           .call = [&broker](const json& id, const json& params, const std::stop_token& cancelled) {
                             return util::to_compact(call_permission_prompt(broker, id, params, cancelled));
                           },
                           .waits = [](const json&) { return true; },
                           .refuse = [](const json& id, const std::string& why) {
                             // Given as a deny in a normal result, so that Claude Code reads it as
                             // a decision; the empty input is unused there.
                             return util::to_compact(messages::result(id, prompt_answer({false, why}, json::object())));
                           }});
}

}  // namespace corvandel::sidecar
