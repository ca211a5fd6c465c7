/*
 * Routes one agent tool call by its method and answers the project listing itself. serve hands
 * each method to a chat, automation, receipt, headless chat or dot handler, refuses the four that
 * need the desktop, and leaves the rest to the maintenance tools. The list of known project
 * folders is rebuilt on each call from the recent-projects file and then the chat summaries, so
 * nothing is cached here. A broken recent-projects file only shortens that list, while a failure
 * to list the chats fails the call.
 */
#include "core/automation/mcp_server/fallback.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/dot_tools/dot_tools.h"
#include "core/automation/mcp_server/fallback_internal.h"
#include "core/automation/mcp_server/maint_tools/maint_tools.h"
#include "core/base/util/read_file.h"
#include "core/base/util/json.h"
#include "core/base/util/text.h"
#include "core/control/chats/chats.h"
#include "core/conversations/headless_chat/headless_chat.h"
#include "core/work/recent/recent.h"

namespace corvandel::mcp_server::fallback {

namespace {

namespace fs = std::filesystem;
namespace protocol = control::protocol;
using nlohmann::json;
using protocol::ControlError;
using protocol::ErrorCode;
using protocol::Method;

std::string tool_name(Method tool) { return std::string(protocol::method_name(tool)); }

protocol::CallResult desktop_only(Method tool) {
  return tl::unexpected(
      ControlError{ErrorCode::NotRunning, tool_name(tool) + " needs the Corvandel desktop app. Open Corvandel and try again"});
}

// The "path" texts of recent-projects.json beside the chats folder, in file
// order; a file that cannot be read or understood gives none.
std::vector<std::string> recent_paths(const fs::path& chats) {
  std::vector<std::string> paths;
  if (!chats.has_parent_path()) return paths;
  auto read = util::read_file(chats.parent_path() / recent::kFileName, recent::kMaxFileBytes);
  // A failed read and an empty result both count as no recent projects, so the chats alone then
  // supply the list.
  if (!read || !*read) return paths;
  auto document = util::parse_strict((*read)->bytes);
  if (!document || !document->is_object()) return paths;
  auto projects = document->find("projects");
  if (projects == document->end() || !projects->is_array()) return paths;
  for (const json& project : *projects) {
    auto path = project.is_object() ? project.find("path") : project.end();
    // The object test comes first because `path` is only a real lookup result for objects. An
    // entry of another type, or one without a text path, is skipped and the rest still count.
    if (project.is_object() && path != project.end() && path->is_string()) paths.push_back(path->get<std::string>());
  }
  return paths;
}

// The last component of the path as text; "" when it has none.
std::string last_component(const std::string& path) {
  // Trailing slashes go first because filename() of "/work/app/" is empty, while "/work/app" gives
  // "app". The size test leaves a lone "/" whole.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const fs::path name = fs::path(trimmed).filename();
  if (name == "." || name == ".." || name == "/") return "";
  return util::lossy_utf8(name.native());
}

protocol::CallResult list_projects() {
  auto paths = known_paths();
  if (!paths) return tl::unexpected(std::move(paths).error());
  json projects = json::array();
  for (const std::string& path : *paths) {
    std::error_code error;
    // The error_code form does not throw: a folder that is gone or cannot be looked at stays in
    // the list with available false.
    const bool available = fs::is_directory(path, error);
    projects.push_back({{"name", last_component(path)}, {"path", path}, {"available", available}});
  }
  return json{{"projects", std::move(projects)}, {"desktop", false}};
}

}  // namespace

tl::expected<std::vector<std::string>, ControlError> known_paths() {
  const fs::path chats = control::chats::chats_dir();
  std::vector<std::string> paths = recent_paths(chats);
  auto listed = control::chats::summaries(chats);
  if (!listed) return tl::unexpected(internal(listed.error()));
  for (const control::chats::ChatSummary& chat : *listed) {
    const std::string& path = chat.project;
    // The comparison is on the exact text, so "/work/app" and "/work/app/" are two entries. Recent
    // projects come first and keep their order.
    if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  return paths;
}

protocol::CallResult serve(Method tool, const json& params) {
  switch (tool) {
    case Method::ListProjects: return list_projects();
    case Method::ListChats: return list_chats(params);
    case Method::ChatStatus: return chat_status(params);
    case Method::GetTranscript: return get_transcript(params);
    case Method::SendPrompt: return headless_chat::send(params);
    case Method::StopRun: return headless_chat::stop(params);
    case Method::Handoff: return headless_chat::handoff(params);
    case Method::ListPendingApprovals:
    case Method::ApprovePermission:
    case Method::RequestApproval:
    case Method::NotifyTest: return desktop_only(tool);
    case Method::ListAutomations: return list_automations(params);
    case Method::StartAutomation: return start_automation(params);
    case Method::CancelAutomationRun: return cancel_automation_run(params);
    case Method::GetReceipts: return get_receipts(params);
    case Method::RunTask:
    case Method::TaskStatus:
    case Method::RunTests:
    case Method::GetDiff:
    case Method::MemoryRead:
    case Method::MemoryWrite: return dot_tools::serve(tool, params);
    // Every method without a case above ends here, so a newly added one goes to the maintenance
    // tools until it gets its own case.
    default: return maint_tools::serve_local(tool, params);
  }
}

}  // namespace corvandel::mcp_server::fallback
