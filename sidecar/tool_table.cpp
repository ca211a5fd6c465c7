/*
 * Holds the tool table and turns it, and the desktop's answers, into the JSON of MCP messages. The
 * table is fixed at compile time and indexed by method number; list() and list_result_text() each
 * build their form of it once, on first use. For a tools/call, tool_named() finds the method, and
 * call_answer() or call_answer_text() wraps the answer, one as JSON and one as finished text of
 * the same message. A name that matches no tool gets a JSON-RPC error from unknown_tool(), whereas
 * a failed call gets an ordinary result marked as an error.
 */
#include "sidecar/tool_table.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/json_compact.h"
#include "sidecar/mcp_messages.h"

namespace corvandel::sidecar::tool_table {

namespace {

using control::protocol::Method;
using nlohmann::json;
using nlohmann::ordered_json;

// Row i must describe the method with number i, so a new method needs its row at the same place as
// in the enum. The properties and required columns are JSON text that the compiler does not check:
// a slip such as a missing brace shows only when build_list() parses it and throws. The scope
// column decides what tool_scope checks, so a tool that takes both a chat_id and a project needs
// both bits, as the row for sending a prompt has.
constexpr std::array<Tool, control::protocol::kMethodCount> kTools = {{
    {Method::ListProjects, "Lists the project folders Corvandel knows and whether each still exists.", "{}", "[]",
     kWholeList},
    {Method::ListChats, "Lists the desktop chats, newest first, with their run status.",
     R"({"project":{"type":"string","description":"only chats of this project folder"},)"
     R"("status":{"type":"string","description":"only chats with this status"},)"
     R"("limit":{"type":"integer","minimum":0,"maximum":200,"default":20}})",
     "[]", kProject},
    {Method::ChatStatus, "Shows one chat's summary and run status.", R"({"chat_id":{"type":"string"}})",
     R"(["chat_id"])", kChat},
    {Method::GetTranscript, "Reads a chat's most recent messages, cut to a byte budget.",
     R"({"chat_id":{"type":"string"},"tail":{"type":"integer","minimum":0,"maximum":200,"default":20},)"
     R"("max_bytes":{"type":"integer","minimum":0,"default":32768}})",
     R"(["chat_id"])", kChat},
    {Method::SendPrompt, "Sends a prompt to a chat, or starts a new chat in a project folder.",
     R"({"prompt":{"type":"string"},"chat_id":{"type":"string"},"project":{"type":"string"},)"
     R"("mode":{"type":"string","enum":["plan","edit"]},"agent":{"type":"string"},"model":{"type":"string"},)"
     R"("worktree":{"type":"boolean"},"head":{"type":"string"}})",
     R"(["prompt"])", kChat | kProject},
    {Method::StopRun, "Stops the running turn of a chat.", R"({"chat_id":{"type":"string"}})", R"(["chat_id"])",
     kChat},
    {Method::Handoff, "Hands a chat over to another agent.",
     R"({"chat_id":{"type":"string"},"target_agent":{"type":"string"},"note":{"type":"string"}})",
     R"(["chat_id","target_agent"])", kChat},
    {Method::ListPendingApprovals,
     "Lists the tool approvals waiting for the user in the desktop, oldest first, one page at a time.",
     R"({"limit":{"type":"integer","minimum":0,"maximum":200,"default":20},)"
     R"("cursor":{"type":"string","description":"the next_cursor of the page before"}})",
     "[]", kWholeList},
    {Method::ApprovePermission,
     "Always refused: approvals are decided by the user, in the Corvandel window or on a paired phone.",
     R"({"request_id":{"type":"string"},"decision":{"type":"string","enum":["allow","deny"]},)"
     R"("reason":{"type":"string"}})",
     R"(["request_id","decision"])", kFree},  // the desktop refuses it, whoever asks
    {Method::RequestApproval, "Asks the desktop user to allow or deny a tool use and waits for the answer.",
     R"({"tool_name":{"type":"string"},"input":{"type":"object"},"chat_id":{"type":"string"},)"
     R"("run_id":{"type":"string"},"source":{"type":"string"}})",
     R"(["tool_name"])", kChat},
    {Method::ListAutomations, "Lists a project's automations and their recent runs.",
     R"({"project":{"type":"string"}})", R"(["project"])", kProject},
    {Method::StartAutomation, "Queues a manual run of an automation.",
     R"({"project":{"type":"string"},"automation_id":{"type":"string"}})", R"(["project","automation_id"])",
     kProject},
    {Method::CancelAutomationRun, "Cancels a queued automation run or asks a running one to stop.",
     R"({"project":{"type":"string"},"run_id":{"type":"string"}})", R"(["project","run_id"])", kProject},
    {Method::GetReceipts, "Lists recent handoff ledger entries and connector receipts.",
     R"({"project":{"type":"string"},"limit":{"type":"integer","minimum":0,"maximum":200,"default":20}})", "[]",
     kProject},
    {Method::NotifyTest, "Shows a test notification in the desktop.", "{}", "[]", kFree},
    {Method::RunTask, "Hands a one-sentence coding task to dot, which works on it in the background.",
     R"({"task":{"type":"string"},"agent":{"type":"string"},"brain":{"type":"string"},)"
     R"("project":{"type":"string"},"dry_run":{"type":"boolean"}})",
     R"(["task"])", kProject},
    {Method::TaskStatus, "Shows the status and report of a dot task.", R"({"task_id":{"type":"string"}})",
     R"(["task_id"])", kTask},
    {Method::RunTests, "Runs a known project's tests, with its recorded test command or the one given.",
     R"({"project":{"type":"string"},"command":{"type":"string"}})", R"(["project"])", kProject},
    {Method::GetDiff, "Shows the diff of a dot task's worktree.",
     R"({"project":{"type":"string"},"task_id":{"type":"string"}})", R"(["project","task_id"])", kProject | kTask},
    {Method::MemoryRead, "Reads dot's memory for the user, or for a known project.", R"({"project":{"type":"string"}})",
     "[]", kProject},
    {Method::MemoryWrite, "Adds facts to dot's memory for the user, or for a known project.",
     R"({"facts":{"type":"array","items":{"type":"object","properties":{"key":{"type":"string"},)"
     R"("value":{"type":"string"}},"required":["key","value"]}},"project":{"type":"string"}})",
     R"(["facts"])", kProject},
    {Method::MaintRunTask,
     "Starts a maintenance job for an issue of an enrolled repository, or for a new issue made from a prompt.",
     R"({"repo":{"type":"string","description":"owner/name"},"issue":{"type":"integer","minimum":0},)"
     R"("prompt":{"type":"string"},"label":{"type":"string"},"provider_order":{"type":"array","items":{"type":"string"}},)"
     R"("idempotency_key":{"type":"string"}})",
     R"(["repo"])", kRepository},
    {Method::Status, "Shows one maintenance job, or the latest jobs when no job_id is given.",
     R"({"job_id":{"type":"string"}})", "[]", kJob},
    {Method::MaintHandoff, "Retries a maintenance job with another provider.",
     R"({"job_id":{"type":"string"},"to_provider":{"type":"string"}})", R"(["job_id","to_provider"])", kJob},
    {Method::ListJobs, "Lists maintenance jobs, one page at a time.",
     R"({"state":{"type":"string"},"repo":{"type":"string"},"issue":{"type":"integer","minimum":0},)"
     R"("cursor":{"type":"string"},"limit":{"type":"integer","minimum":0}})",
     "[]", kRepository},
    {Method::GetEvidence, "Reads the evidence bundle of a maintenance job.", R"({"job_id":{"type":"string"}})",
     R"(["job_id"])", kJob},
    {Method::ListPrs, "Lists the open pull requests of maintenance jobs, for one repository or every enrolled one.",
     R"({"repo":{"type":"string"},"limit":{"type":"integer","minimum":0}})", "[]", kRepository},
    {Method::GetJob, "Shows one maintenance job in full.", R"({"job_id":{"type":"string"}})", R"(["job_id"])", kJob},
    {Method::GetJobEvents, "Lists the events of a maintenance job, one page at a time.",
     R"({"job_id":{"type":"string"},"after_seq":{"type":"integer","minimum":0},)"
     R"("limit":{"type":"integer","minimum":0,"maximum":500,"default":100}})",
     R"(["job_id"])", kJob},
    {Method::CancelJob, "Asks a maintenance job to stop.", R"({"job_id":{"type":"string"}})", R"(["job_id"])", kJob},
    {Method::RetryJob, "Queues a maintenance job again, optionally with another provider order.",
     R"({"job_id":{"type":"string"},"provider_order":{"type":"array","items":{"type":"string"}}})",
     R"(["job_id"])", kJob},
    {Method::ListProviders, "Lists the providers maintenance jobs may use, with their health.", "{}", "[]", kFree},
    {Method::GetProviderHealth, "Shows one provider's health, optionally probing it live.",
     R"({"provider":{"type":"string"},"probe":{"type":"boolean"}})", R"(["provider"])", kFree},
    {Method::GetRepositoryStatus, "Shows an enrolled repository's enrollment, job counts and open pull requests.",
     R"({"repo":{"type":"string","description":"owner/name"}})", R"(["repo"])", kRepository},
}};

// Two swapped rows fail at the first of them. A row left out at the end is caught as well: the
// array still has kMethodCount elements, the missing one is zero-filled, and its method number 0
// does not match its index.
constexpr bool in_method_order() {
  for (std::size_t i = 0; i < kTools.size(); ++i) {
    if (static_cast<std::size_t>(kTools[i].method) != i) return false;
  }
  return true;
}
// Stops the build, where tool() would otherwise hand out another method's row, with that row's
// scope, at run time.
static_assert(in_method_order(), "tool(method) looks a tool up by its method's number");

// ordered_json keeps keys as inserted, so the properties appear in the order the table writes
// them. The two JSON texts of a row are parsed into values first; added as plain strings, they
// would appear quoted inside the schema.
ordered_json build_list() {
  ordered_json listed = ordered_json::array();
  for (const Tool& entry : kTools) {
    listed.push_back({{"name", control::protocol::method_name(entry.method)},
                      {"description", entry.description},
                      {"inputSchema",
                       {{"type", "object"},
                        {"properties", ordered_json::parse(entry.properties)},
                        {"required", ordered_json::parse(entry.required)}}}});
  }
  return listed;
}

}  // namespace

// The span refers to the static table, so it stays valid after the call.
std::span<const Tool> tools() { return kTools; }

// A number outside the table makes at() throw std::out_of_range instead of reading past the end.
const Tool& tool(Method method) { return kTools.at(static_cast<std::size_t>(method)); }

std::optional<Method> tool_named(const json& name) {
  // get_ref throws on a value that is not a string, so a null or a number has to end here as no
  // tool.
  if (!name.is_string()) return std::nullopt;
  return control::protocol::tool_from_name(name.get_ref<const std::string&>());
}

bool waits_for_a_person(const json& params) {
  const json name = params.is_object() ? params.value("name", json()) : json();
  // Params that are not an object, or that have no name, leave name null; tool_named() then
  // returns an empty optional, which compares unequal to any method.
  return tool_named(name) == Method::RequestApproval;
}

// The caller gets its own copy and may change it without touching the shared one. Initialising a
// static local is thread-safe, so first calls at the same moment still build it once.
ordered_json list() {
  // The table never changes: its JSON is built once.
  static const ordered_json listed = build_list();
  return listed;
}

// The reference is to a static string and stays valid after the call, with no copy made for each
// answer.
const std::string& list_result_text() {
  // Written once, as list(): the same bytes for every caller.
  static const std::string text = util::to_compact(ordered_json{{"tools", list()}});
  return text;
}

ordered_json text_result(std::string text, bool is_error) {
  // The extra braces make content an array holding one object, not an object itself.
  ordered_json result = {{"content", {{{"type", "text"}, {"text", std::move(text)}}}}};
  // The key is left out on success, and the text written by hand in call_answer_text() relies on
  // that.
  if (is_error) result["isError"] = true;
  return result;
}

// An error from the desktop becomes a result with isError, not a JSON-RPC error, so the agent can
// read the message as the tool's output. A success carries the desktop's JSON as a string inside
// the result, not as nested JSON.
ordered_json call_answer(const json& id, const control::protocol::CallResult& answer) {
  if (!answer) return mcp_messages::result(id, text_result(answer.error().message, true));
  return mcp_messages::result(id, text_result(util::to_compact(*answer), false));
}

// Writes the success message by hand, so the answer's text need not be parsed and written out
// again. For the answer {"n":1} the result is {"content":[{"type":"text","text":"{\"n\":1}"}]}.
// Its keys and their order have to stay those of text_result(), or the two forms of one answer
// would differ.
std::string call_answer_text(const json& id, const tl::expected<std::string, control::protocol::ControlError>& answer) {
  // Errors go through call_answer(), so their form is set in one place.
  if (!answer) return util::to_compact(call_answer(id, tl::unexpected(answer.error())));
  std::string result = R"({"content":[{"type":"text","text":)";
  // The opening text has 34 bytes, so an answer of 8000 bytes reserves 34 + 8000 + 1000 + 8 =
  // 9042. The eighth is room for the backslashes that escaping adds, and the 8 cover the string's
  // two quotes and the three closing characters. An answer with more to escape still fits, at the
  // cost of a reallocation.
  result.reserve(result.size() + answer->size() + answer->size() / 8 + 8);
  // This call has to supply the string's own quotes, since neither the text before it nor the text
  // after it has them.
  util::append_json_string(result, *answer);
  result.append("}]}");
  // The result is already JSON text and must go in as it stands; handed over as a JSON value, it
  // would become a quoted string.
  return mcp_messages::result_text(id, result);
}

// Both cases use the invalid-params code. A string that matches no tool is named in the message,
// as in "Unknown tool foo"; a missing name or one of another type gets the general message,
// because get<std::string>() would throw on it.
ordered_json unknown_tool(const json& id, const json& name) {
  return mcp_messages::error(id, mcp_messages::kInvalidParams,
                             name.is_string() ? "Unknown tool " + name.get<std::string>() : "tools/call needs a tool name");
}

}  // namespace corvandel::sidecar::tool_table
