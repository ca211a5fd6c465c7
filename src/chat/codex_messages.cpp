// The messages the desktop writes to Codex's app server and the event lines
// it makes of what it reads.
#include <string_view>

#include "core/base/util/json.h"
#include "core/base/util/text.h"
#include "src/chat/codex_run_internal.h"

namespace corvandel::chat::codex_run {

namespace {

using util::member;
using util::text_member;

// Reported to the app server as the client's version in initialize_request.
constexpr const char* kClientVersion = "0.10.2";

// One chat mode is split over two requests: sandbox and approval_policy go into thread_request,
// collaboration into turn_request, so both must look up the same turn.mode.
struct ModeSettings {
  const char* sandbox;
  const char* approval_policy;
  const char* collaboration;
};

// A missing mode counts as "auto", which has no branch of its own: "auto", an empty name and an
// unknown one all reach the last return, workspace-write with on-request approvals. "plan" and
// "full" share the policy "never" and differ in the sandbox.
ModeSettings mode_settings(const std::optional<std::string>& mode) {
  const std::string name = mode.value_or("auto");
  if (name == "plan") return {"read-only", "never", "plan"};
  if (name == "full") return {"danger-full-access", "never", "default"};
  if (name == "ask") return {"workspace-write", "untrusted", "default"};
  return {"workspace-write", "on-request", "default"};
}

// An empty string counts as absent, so thread_request neither sends an empty model nor tries to
// resume a thread without an id.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

// A missing or non-string type gives an empty name, and a name without a branch passes through
// unchanged. A "plan" item is shown as an ordinary agent message.
std::string window_type(const json* type) {
  if (type == nullptr || !type->is_string()) return "";
  const auto& name = type->get_ref<const std::string&>();
  if (name == "agentMessage" || name == "plan") return "agent_message";
  if (name == "commandExecution") return "command_execution";
  if (name == "fileChange") return "file_change";
  if (name == "mcpToolCall") return "mcp_tool_call";
  if (name == "webSearch") return "web_search";
  return name;
}

}  // namespace

// The requests built here carry fixed ids instead of a counter, so the id of a reply alone tells
// which step it answers.
json initialize_request() {
  return {{"id", "corvandel-init"},
          {"method", "initialize"},
          {"params",
           {{"clientInfo", {{"name", "corvandel"}, {"version", kClientVersion}}},
            {"capabilities", {{"experimentalApi", true}}}}}};
}

// Without an id this is a JSON-RPC notification, which gets no reply to wait for.
json initialized_notification() { return {{"method", "initialized"}}; }

json thread_request(const ChatTurn& turn) {
  const ModeSettings settings = mode_settings(turn.mode);
  json params = {{"cwd", turn.cwd},
                 {"sandbox", settings.sandbox},
                 {"approvalPolicy", settings.approval_policy},
                 {"approvalsReviewer", "user"}};
  if (present(turn.model)) params["model"] = *turn.model;
  // One test decides both the method and the threadId, so the two cannot disagree: a resume of ""
  // gives thread/start without a threadId.
  const bool resumes = present(turn.resume);
  if (resumes) params["threadId"] = *turn.resume;
  return {{"id", "corvandel-thread"}, {"method", resumes ? "thread/resume" : "thread/start"}, {"params", params}};
}

// The model is a parameter because turn.model may be unset, while the collaboration settings name
// one in every turn.
json turn_request(const ChatTurn& turn, const std::string& thread_id, const std::string& model) {
  json input = json::array({{{"type", "text"}, {"text", turn.prompt}, {"text_elements", json::array()}}});
  json settings = {{"model", model}, {"reasoning_effort", nullptr}, {"developer_instructions", nullptr}};
  json collaboration = {{"mode", mode_settings(turn.mode).collaboration}, {"settings", settings}};
  return {{"id", "corvandel-turn"},
          {"method", "turn/start"},
          {"params", {{"threadId", thread_id}, {"input", input}, {"collaborationMode", collaboration}}}};
}

json interrupt_request(const std::string& thread_id, const std::string& turn_id) {
  return {{"id", "corvandel-interrupt"},
          {"method", "turn/interrupt"},
          {"params", {{"threadId", thread_id}, {"turnId", turn_id}}}};
}

// The id is echoed as the JSON value it came as, number or string, because the peer matches
// replies by it. In JSON-RPC -32601 means that the method was not found.
json unsupported_reply(const json& id) {
  return {{"id", id}, {"error", {{"code", -32601}, {"message", "This request is not supported by Corvandel"}}}};
}

json failed_line(const std::string& message) { return {{"type", "turn.failed"}, {"error", {{"message", message}}}}; }

json translate_item(const json& item) {
  // Anything but an object is replaced by an empty one, since setting a key on an array or a
  // string would throw.
  json copy = item.is_object() ? item : json::object();
  copy["type"] = window_type(member(item, "type"));
  if (const json* output = member(item, "aggregatedOutput")) copy["aggregated_output"] = *output;
  if (const json* code = member(item, "exitCode")) copy["exit_code"] = *code;
  // The window gets a declined item as a failed one; other statuses stay as they were copied.
  if (const json* status = member(item, "status"); status != nullptr && *status == "declined") copy["status"] = "failed";
  return copy;
}

std::string shown_question_id(const std::string& run_id, const json& request_id, std::size_t position) {
  // Compact JSON keeps the quotes of a string id, so requests 7 and "7" stay apart: for run r1 the
  // first questions are r1:7:0 and r1:"7":0.
  return run_id + ":" + util::to_compact(request_id) + ":" + std::to_string(position);
}

json approval_input(const json& params, const std::map<std::string, json>& started_items) {
  json input = params.is_object() ? params : json::object();
  const json* item = nullptr;
  if (auto item_id = text_member(params, "itemId")) {
    // An unknown item id is no error: the input is then built from the request's params alone.
    if (auto found = started_items.find(*item_id); found != started_items.end()) item = &found->second;
  }
  if (item != nullptr) {
    // The started item's command replaces one that the params may carry.
    if (auto command = text_member(*item, "command")) input["command"] = *command;
    if (const json* changes = member(*item, "changes"); changes != nullptr && changes->is_array()) {
      // Paths are joined for display: changes to a.cpp and b.cpp give "a.cpp, b.cpp". A change
      // without a text path is skipped, and if none has one, file_path is left unset for the
      // fallback below.
      std::optional<std::string> paths;
      for (const json& change : *changes) {
        auto path = text_member(change, "path");
        if (!path) continue;
        paths = paths ? *paths + ", " + *path : *path;
      }
      if (paths) input["file_path"] = *paths;
      input["changes"] = *changes;
    }
  }
  // The grant root stands in only when neither the params nor the changes gave a path.
  if (!input.contains("file_path")) {
    if (auto root = text_member(params, "grantRoot")) input["file_path"] = *root;
  }
  auto reason = text_member(params, "reason");
  // A reason of nothing but white space counts as missing; any other is used untrimmed.
  input["title"] = reason && !util::trim_unicode(*reason).empty() ? *reason : "Apply the proposed file changes";
  return input;
}

// Every method other than the command approval counts as an edit.
std::string approval_tool(const std::string& method) {
  return method == "item/commandExecution/requestApproval" ? "Shell" : "Edit";
}

}  // namespace corvandel::chat::codex_run
