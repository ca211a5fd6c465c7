#include "sidecar/broker.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/control/server/paths.h"
#include "core/terminal/daemon/frames.h"
#include "sidecar/control_client.h"
#include "sidecar/mcp_messages.h"

namespace corvandel::sidecar {

namespace {

namespace messages = mcp_messages;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kTool = "permission_prompt";
// A tool's input (a whole file for Write) may be large, but not endless.
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;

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

struct Verdict {
  bool allowed = false;
  std::string message;  // why, for a deny
};

// request_approval waits for the user (or the approval's expiry).
Verdict ask_desktop(const BrokerArgs& broker, const std::string& tool_name, const json& input) {
  json params = {{"tool_name", tool_name}, {"run_id", broker.run_id}, {"input", input}};
  if (broker.chat_id) params["chat_id"] = *broker.chat_id;
  auto client = ControlClient::connect(control::paths::ControlPaths::from_env());
  auto answer = client ? client->call("request_approval", params) : tl::unexpected(client.error());
  if (!answer) {
    std::cerr << "corvandel mcp: no approval for " << tool_name << ": " << answer.error().message << std::endl;
    return {false, answer.error().message};
  }
  if (!answer->is_object()) return {false, "The desktop's answer could not be read."};
  auto decision = answer->find("decision");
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
  ordered_json decision = verdict.allowed
                              ? ordered_json{{"behavior", "allow"}, {"updatedInput", input}}
                              : ordered_json{{"behavior", "deny"}, {"message", verdict.message}};
  return {{"content", {{{"type", "text"}, {"text", util::to_compact(decision)}}}}};
}

ordered_json call_tool(const BrokerArgs& broker, const json& id, const json& params) {
  if (!params.is_object() || params.value("name", json()) != kTool) {
    return messages::error(id, messages::kInvalidParams, "Unknown tool; this server has permission_prompt only");
  }
  auto arguments = params.find("arguments");
  if (arguments == params.end() || !arguments->is_object() || !arguments->contains("tool_name") ||
      !(*arguments)["tool_name"].is_string() || (*arguments)["tool_name"].get_ref<const std::string&>().empty()) {
    return messages::error(id, messages::kInvalidParams, "permission_prompt needs tool_name");
  }
  const json input = arguments->contains("input") && (*arguments)["input"].is_object() ? (*arguments)["input"]
                                                                                        : json::object();
  return messages::result(id, prompt_answer(ask_desktop(broker, (*arguments)["tool_name"], input), input));
}

// The answer to one line, or none for notifications and answers.
std::optional<ordered_json> answer_line(const BrokerArgs& broker, std::string_view line) {
  auto message = util::parse_strict(line);
  if (!message) return messages::error(nullptr, messages::kParseError, "Parse error");
  const messages::Kind kind = messages::kind_of(*message);
  if (kind == messages::Kind::Invalid) return messages::error(nullptr, messages::kInvalidRequest, "Invalid Request");
  if (kind != messages::Kind::Request) return std::nullopt;
  const json& id = (*message)["id"];
  const std::string& method = (*message)["method"].get_ref<const std::string&>();
  const json params = message->value("params", json());
  if (method == "initialize") return messages::result(id, messages::initialize_result(*message));
  if (method == "ping") return messages::result(id, ordered_json::object());
  if (method == "tools/list") return messages::result(id, {{"tools", {tool_description()}}});
  if (method == "tools/call") return call_tool(broker, id, params);
  return messages::error(id, messages::kMethodNotFound, "Method not found");
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

std::optional<BrokerArgs> read_broker_args(std::span<const std::string_view> args) {
  std::optional<std::string> run_id, client, chat_id;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return std::nullopt;
    std::optional<std::string>* slot = args[i] == "--broker"   ? &run_id
                                       : args[i] == "--client" ? &client
                                       : args[i] == "--chat"   ? &chat_id
                                                               : nullptr;
    if (slot == nullptr || slot->has_value()) return std::nullopt;
    *slot = std::string(args[i + 1]);
  }
  if (!run_id) return std::nullopt;
  return BrokerArgs{std::move(*run_id), std::move(chat_id)};
}

int run_broker(const BrokerArgs& broker) {
  util::UniqueFd input(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
  if (!input) return 1;
  daemon::protocol::FrameReader reader(std::move(input));
  while (true) {
    auto line = reader.read_until_newline(kMaxMessage);
    if (!line) {
      std::cerr << "corvandel mcp: " << line.error().full_message() << std::endl;
      return 1;
    }
    if (line->empty()) return 0;
    if (!line->ends_with('\n') && line->size() >= kMaxMessage) {
      std::cerr << "corvandel mcp: a message is larger than 64 MiB" << std::endl;
      return 1;
    }
    if (is_blank(*line)) continue;
    if (auto answer = answer_line(broker, *line)) {
      const std::string text = util::to_compact(*answer) + "\n";
      if (!util::write_all(STDOUT_FILENO, text.data(), text.size())) return 1;
    }
  }
}

}  // namespace corvandel::sidecar
