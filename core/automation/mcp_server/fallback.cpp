#include "core/automation/mcp_server/fallback.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/util/fd.h"
#include "core/base/util/json.h"
#include "core/base/util/text.h"
#include "core/control/chats/chats.h"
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

protocol::CallResult not_in_this_build(Method tool) {
  return tl::unexpected(ControlError{ErrorCode::Unsupported, tool_name(tool) + " is not available on this build yet"});
}

protocol::CallResult desktop_only(Method tool) {
  return tl::unexpected(
      ControlError{ErrorCode::NotRunning, tool_name(tool) + " needs the Corvandel desktop app. Open Corvandel and try again"});
}

// The "path" texts of recent-projects.json beside the chats folder, in file
// order; a file that cannot be read or understood gives none.
std::vector<std::string> recent_paths(const fs::path& chats) {
  std::vector<std::string> paths;
  if (!chats.has_parent_path()) return paths;
  util::UniqueFd file(::open((chats.parent_path() / recent::kFileName).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return paths;
  auto text = util::read_up_to(file.get(), recent::kMaxFileBytes + 1);
  if (!text || text->size() > recent::kMaxFileBytes) return paths;
  auto document = util::parse_strict(*text);
  if (!document || !document->is_object()) return paths;
  auto projects = document->find("projects");
  if (projects == document->end() || !projects->is_array()) return paths;
  for (const json& project : *projects) {
    auto path = project.is_object() ? project.find("path") : project.end();
    if (project.is_object() && path != project.end() && path->is_string()) paths.push_back(path->get<std::string>());
  }
  return paths;
}

// The last component of the path as text; "" when it has none.
std::string last_component(const std::string& path) {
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
    const bool available = fs::is_directory(path, error);
    projects.push_back({{"name", last_component(path)}, {"path", path}, {"available", available}});
  }
  return json{{"projects", std::move(projects)}, {"desktop", false}};
}

}  // namespace

tl::expected<std::vector<std::string>, ControlError> known_paths() {
  const fs::path chats = control::chats::chats_dir();
  std::vector<std::string> paths = recent_paths(chats);
  auto records = control::chats::load_all(chats);
  if (!records) return tl::unexpected(ControlError{ErrorCode::Internal, records.error().message()});
  for (const json& record : *records) {
    auto project = record.find("projectPath");
    if (project == record.end() || !project->is_string()) continue;
    const std::string& path = project->get_ref<const std::string&>();
    if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  return paths;
}

protocol::CallResult serve(Method tool, const json& /*params*/) {
  switch (tool) {
    case Method::ListProjects: return list_projects();
    case Method::ListPendingApprovals:
    case Method::ApprovePermission:
    case Method::RequestApproval:
    case Method::NotifyTest: return desktop_only(tool);
    // The chat tools wait for headless chats, the automation tools for the
    // automations, get_receipts for the handoff ledger, and the dot and
    // maintenance tools for their own backends.
    default: return not_in_this_build(tool);
  }
}

}  // namespace corvandel::mcp_server::fallback
