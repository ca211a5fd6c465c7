#include "sidecar/agent_tools.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/control/protocol/protocol.h"
#include "core/control/server/paths.h"
#include "sidecar/control_client.h"
#include "sidecar/mcp_messages.h"
#include "sidecar/mcp_stdio.h"

namespace corvandel::sidecar {

namespace {

namespace messages = mcp_messages;
namespace protocol = control::protocol;
using nlohmann::json;
using nlohmann::ordered_json;

struct ToolText {
  std::string_view description;
  std::string_view properties;  // the JSON of the input schema's "properties"
  std::string_view required;    // the JSON array of required keys
};

// In the order of the control protocol's methods; the names come from there.
constexpr std::array<ToolText, protocol::kMethodCount> kTools = {{
    {"Lists the project folders Corvandel knows and whether each still exists.", "{}", "[]"},
    {"Lists the desktop chats, newest first, with their run status.",
     R"({"project":{"type":"string","description":"only chats of this project folder"},)"
     R"("status":{"type":"string","description":"only chats with this status"},)"
     R"("limit":{"type":"integer","minimum":0,"maximum":200,"default":20}})",
     "[]"},
    {"Shows one chat's summary and run status.", R"({"chat_id":{"type":"string"}})", R"(["chat_id"])"},
    {"Reads a chat's most recent messages, cut to a byte budget.",
     R"({"chat_id":{"type":"string"},"tail":{"type":"integer","minimum":0,"maximum":200,"default":20},)"
     R"("max_bytes":{"type":"integer","minimum":0,"default":32768}})",
     R"(["chat_id"])"},
    {"Sends a prompt to a chat, or starts a new chat in a project folder.",
     R"({"prompt":{"type":"string"},"chat_id":{"type":"string"},"project":{"type":"string"},)"
     R"("mode":{"type":"string","enum":["plan","edit"]},"agent":{"type":"string"},"model":{"type":"string"},)"
     R"("worktree":{"type":"boolean"},"head":{"type":"string"}})",
     R"(["prompt"])"},
    {"Stops the running turn of a chat.", R"({"chat_id":{"type":"string"}})", R"(["chat_id"])"},
    {"Hands a chat over to another agent.",
     R"({"chat_id":{"type":"string"},"target_agent":{"type":"string"},"note":{"type":"string"}})",
     R"(["chat_id","target_agent"])"},
    {"Lists the tool approvals waiting for the user in the desktop.", "{}", "[]"},
    {"Decides a waiting tool approval.",
     R"({"request_id":{"type":"string"},"decision":{"type":"string","enum":["allow","deny"]},)"
     R"("reason":{"type":"string"}})",
     R"(["request_id","decision"])"},
    {"Asks the desktop user to allow or deny a tool use and waits for the answer.",
     R"({"tool_name":{"type":"string"},"input":{"type":"object"},"chat_id":{"type":"string"},)"
     R"("run_id":{"type":"string"},"source":{"type":"string"}})",
     R"(["tool_name"])"},
    {"Lists a project's automations and their recent runs.", R"({"project":{"type":"string"}})", R"(["project"])"},
    {"Queues a manual run of an automation.",
     R"({"project":{"type":"string"},"automation_id":{"type":"string"}})", R"(["project","automation_id"])"},
    {"Cancels a queued automation run or asks a running one to stop.",
     R"({"project":{"type":"string"},"run_id":{"type":"string"}})", R"(["project","run_id"])"},
    {"Lists recent handoff ledger entries and connector receipts.",
     R"({"project":{"type":"string"},"limit":{"type":"integer","minimum":0,"maximum":200,"default":20}})", "[]"},
    {"Shows a test notification in the desktop.", "{}", "[]"},
    {"Hands a one-sentence coding task to dot, which works on it in the background.",
     R"({"task":{"type":"string"},"agent":{"type":"string"},"brain":{"type":"string"},)"
     R"("project":{"type":"string"},"dry_run":{"type":"boolean"}})",
     R"(["task"])"},
    {"Shows the status and report of a dot task.", R"({"task_id":{"type":"string"}})", R"(["task_id"])"},
    {"Runs a known project's tests, with its recorded test command or the one given.",
     R"({"project":{"type":"string"},"command":{"type":"string"}})", R"(["project"])"},
    {"Shows the diff of a dot task's worktree.", R"({"project":{"type":"string"},"task_id":{"type":"string"}})",
     R"(["project","task_id"])"},
    {"Reads dot's memory for the user, or for a known project.", R"({"project":{"type":"string"}})", "[]"},
    {"Adds facts to dot's memory for the user, or for a known project.",
     R"({"facts":{"type":"array","items":{"type":"object","properties":{"key":{"type":"string"},)"
     R"("value":{"type":"string"}},"required":["key","value"]}},"project":{"type":"string"}})",
     R"(["facts"])"},
    {"Starts a maintenance job for an issue of an enrolled repository, or for a new issue made from a prompt.",
     R"({"repo":{"type":"string","description":"owner/name"},"issue":{"type":"integer","minimum":0},)"
     R"("prompt":{"type":"string"},"label":{"type":"string"},"provider_order":{"type":"array","items":{"type":"string"}},)"
     R"("idempotency_key":{"type":"string"}})",
     R"(["repo"])"},
    {"Shows one maintenance job, or the latest jobs when no job_id is given.", R"({"job_id":{"type":"string"}})",
     "[]"},
    {"Retries a maintenance job with another provider.",
     R"({"job_id":{"type":"string"},"to_provider":{"type":"string"}})", R"(["job_id","to_provider"])"},
    {"Lists maintenance jobs, one page at a time.",
     R"({"state":{"type":"string"},"repo":{"type":"string"},"issue":{"type":"integer","minimum":0},)"
     R"("cursor":{"type":"string"},"limit":{"type":"integer","minimum":0}})",
     "[]"},
    {"Reads the evidence bundle of a maintenance job.", R"({"job_id":{"type":"string"}})", R"(["job_id"])"},
    {"Lists the open pull requests of maintenance jobs, for one repository or every enrolled one.",
     R"({"repo":{"type":"string"},"limit":{"type":"integer","minimum":0}})", "[]"},
    {"Shows one maintenance job in full.", R"({"job_id":{"type":"string"}})", R"(["job_id"])"},
    {"Lists the events of a maintenance job, one page at a time.",
     R"({"job_id":{"type":"string"},"after_seq":{"type":"integer","minimum":0},)"
     R"("limit":{"type":"integer","minimum":0,"maximum":500,"default":100}})",
     R"(["job_id"])"},
    {"Asks a maintenance job to stop.", R"({"job_id":{"type":"string"}})", R"(["job_id"])"},
    {"Queues a maintenance job again, optionally with another provider order.",
     R"({"job_id":{"type":"string"},"provider_order":{"type":"array","items":{"type":"string"}}})",
     R"(["job_id"])"},
    {"Lists the providers maintenance jobs may use, with their health.", "{}", "[]"},
    {"Shows one provider's health, optionally probing it live.",
     R"({"provider":{"type":"string"},"probe":{"type":"boolean"}})", R"(["provider"])"},
    {"Shows an enrolled repository's enrollment, job counts and open pull requests.",
     R"({"repo":{"type":"string","description":"owner/name"}})", R"(["repo"])"},
}};

ordered_json tool_list() {
  ordered_json tools = ordered_json::array();
  for (std::size_t i = 0; i < kTools.size(); ++i) {
    const ToolText& text = kTools[i];
    tools.push_back({{"name", protocol::method_name(static_cast<protocol::Method>(i))},
                     {"description", text.description},
                     {"inputSchema",
                      {{"type", "object"},
                       {"properties", ordered_json::parse(text.properties)},
                       {"required", ordered_json::parse(text.required)}}}});
  }
  return tools;
}

ordered_json text_result(std::string text, bool is_error) {
  ordered_json result = {{"content", {{{"type", "text"}, {"text", std::move(text)}}}}};
  if (is_error) result["isError"] = true;
  return result;
}

// The desktop's control connection, kept from one call to the next: a
// connection and hello for each call cost more than most calls. One the
// desktop closed (it restarted) or a call broke is replaced before the
// next call, never retried under a call that may have reached the desktop.
class DesktopLink {
 public:
  protocol::CallResult call(const std::string& method, const json& arguments) {
    if (client_ && !client_->usable()) client_.reset();
    if (!client_) {
      auto connected = ControlClient::connect(control::paths::ControlPaths::from_env());
      if (!connected) return tl::unexpected(std::move(connected).error());
      client_.emplace(std::move(*connected));
    }
    return client_->call(method, arguments);
  }

 private:
  std::optional<ControlClient> client_;
};

ordered_json call_tool(DesktopLink& desktop, const json& id, const json& params) {
  const json name = params.is_object() ? params.value("name", json()) : json();
  if (!name.is_string() || !protocol::method_from_name(name.get_ref<const std::string&>())) {
    return messages::error(id, messages::kInvalidParams,
                           name.is_string() ? "Unknown tool " + name.get<std::string>() : "tools/call needs a tool name");
  }
  const json arguments = params.value("arguments", json::object());
  auto answer = desktop.call(name.get_ref<const std::string&>(), arguments);
  if (!answer) return messages::result(id, text_result(answer.error().message, true));
  return messages::result(id, text_result(util::to_compact(*answer), false));
}

}  // namespace

int run_agent_tools() {
  DesktopLink desktop;
  return mcp_stdio::serve(
      {.list = tool_list, .call = [&](const json& id, const json& params) { return call_tool(desktop, id, params); }});
}

}  // namespace corvandel::sidecar
