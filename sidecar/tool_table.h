// The agents' 34 tools, one table for both servers that offer them:
// `corvandel mcp` on standard input and output, and the engine's "/v0/mcp"
// for agents that joined one project with a join token. Each entry gives
// what tools/list shows and how a joined agent's call is kept to its
// project (tool_scope.h). Every call goes to the desktop as the control
// call of the tool's name.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/control/protocol/protocol.h"

namespace corvandel::sidecar::tool_table {

// What of a joined agent's call is checked against its project; a tool
// may need several. None: the tool reads nothing of any project.
enum Scope : unsigned {
  kFree = 0,
  // `project` is the joined project's folder, given or not.
  kProject = 1U << 0,
  // `chat_id`, when given, names a chat of the project.
  kChat = 1U << 1,
  // `task_id` names a dot task of the project.
  kTask = 1U << 2,
  // `repo` is the project's GitHub repository, given or not.
  kRepository = 1U << 3,
  // `job_id` names a maintenance job of the project's repository.
  kJob = 1U << 4,
  // A list of the whole workspace, answered for the project alone.
  kWholeList = 1U << 5,
};

struct Tool {
  control::protocol::Method method;
  std::string_view description;
  std::string_view properties;  // the JSON of the input schema's "properties"
  std::string_view required;    // the JSON array of required keys
  unsigned scope;
};

// In the order of the control protocol's tool methods.
std::span<const Tool> tools();
const Tool& tool(control::protocol::Method method);
// The tool of a tools/call "name": a tool method's exact wire name.
std::optional<control::protocol::Method> tool_named(const nlohmann::json& name);

// Whether a tools/call with these params waits for a person rather than
// for the desktop alone: request_approval waits for the user's decision,
// up to the approvals' ten minutes.
bool waits_for_a_person(const nlohmann::json& params);

// The "tools" of a tools/list answer.
nlohmann::ordered_json list();
// The compact JSON text of a tools/list result ({"tools":list()}).
const std::string& list_result_text();
// A tools/call result: one text item, marked an error when it is one.
nlohmann::ordered_json text_result(std::string text, bool is_error);
// The tools/call answer to a desktop's answer: its compact JSON, or its
// error's message.
nlohmann::ordered_json call_answer(const nlohmann::json& id, const control::protocol::CallResult& answer);
// The compact text of call_answer, given the result as its compact text.
std::string call_answer_text(const nlohmann::json& id,
                             const tl::expected<std::string, control::protocol::ControlError>& answer);
// The JSON-RPC error of a tools/call without a known tool name.
nlohmann::ordered_json unknown_tool(const nlohmann::json& id, const nlohmann::json& name);

}  // namespace corvandel::sidecar::tool_table
