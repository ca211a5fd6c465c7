/*
 * Keeps a tool call within one joined project. call() either builds a filtered list itself, for
 * the two lists of the whole workspace, or runs the checks named by the tool's scope bits and then
 * forwards the call. The checks for a project and a repository write the joined value into the
 * arguments, so what the desktop receives can differ from what the agent sent. The checks for
 * chats, tasks and jobs look the record up first and answer a foreign one as not found.
 */
#include "sidecar/tool_scope.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/source_control/repo_root.h"
#include "core/base/source_control/source_control.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/dot/task_log/task_log.h"
#include "core/workspace/github/github.h"
#include "sidecar/tool_table.h"

namespace corvandel::sidecar::tool_scope {

namespace {

namespace fs = std::filesystem;
namespace protocol = control::protocol;
using nlohmann::json;
using protocol::CallResult;
using protocol::ControlError;
using protocol::ErrorCode;
using Checked = tl::expected<void, ControlError>;

// Pages of waiting approvals read for one listing, at most.
constexpr int kApprovalPages = 10;
// With 10 pages of 200 rows, a listing asks for at most 2000 approvals.
constexpr int kApprovalPageRows = 200;

// A missing key, a value that is not a string and an empty string all read as not given. The type
// is tested before get_ref, which throws on a value of another type.
std::optional<std::string> given_text(const json& arguments, std::string_view key) {
  auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

// A path that is not absolute names no project (a chat's record without
// one reads as ""): resolved against the engine's own folder it could
// name any.
bool of_project(const JoinedProject& project, const fs::path& path) {
  if (!path.is_absolute()) return false;
  return util::same_path(path, project.folder) || (project.root && util::same_path(path, *project.root));
}

ControlError unknown(std::string what) { return ControlError{ErrorCode::NotFound, std::move(what)}; }

// Fills in the joined folder when no project is given. With the folder /w/app/ui in the repository
// /w/app, both paths are accepted, and both reach the desktop as /w/app/ui.
Checked scope_project(const JoinedProject& project, json& arguments) {
  if (auto given = given_text(arguments, "project"); given && !of_project(project, *given)) {
    return tl::unexpected(ControlError{ErrorCode::Denied, "this agent works on " + util::path_text(project.folder) +
                                                              " only, which its join token names"});
  }
  arguments["project"] = util::path_text(project.folder);
  return {};
}

// Whether the chat's project is the joined one, as the desktop reads it.
tl::expected<bool, ControlError> chat_of_project(const JoinedProject& project, const std::string& chat_id,
                                                 ControlClient& desktop) {
  CallResult status = desktop.call(protocol::method_name(protocol::Method::ChatStatus), {{"chat_id", chat_id}});
  // A failed lookup stays an error, apart from the answer false, so a caller can tell it from a
  // chat of another project.
  if (!status) return tl::unexpected(std::move(status).error());
  auto folder = status->find("project");
  // A status with no project, or with one that is not a string, counts as another project's.
  return folder != status->end() && folder->is_string() && of_project(project, folder->get<std::string>());
}

Checked scope_chat(const JoinedProject& project, const json& arguments, ControlClient& desktop) {
  std::optional<std::string> chat = given_text(arguments, "chat_id");
  // Nothing to look up, as for a prompt that starts a new chat: there the project check decides
  // where it runs.
  if (!chat) return {};
  auto ours = chat_of_project(project, *chat, desktop);
  if (!ours) return tl::unexpected(std::move(ours).error());
  if (!*ours) return tl::unexpected(unknown("no chat " + *chat));
  return {};
}

// Reads dot's task log directly instead of asking the desktop. The lambda gives TRY a function to
// return from, so a log that cannot be read becomes an error here, distinct from a task that is
// not there.
Checked scope_task(const JoinedProject& project, const json& arguments) {
  std::optional<std::string> task = given_text(arguments, "task_id");
  if (!task) return {};
  auto line = [&]() -> Result<std::optional<dot::task_log::TaskLine>> {
    dot::task_log::TaskLog log = TRY(dot::task_log::TaskLog::open_default_for_reading());
    return log.get(*task);
  }();
  if (!line) return tl::unexpected(ControlError::from(line.error()));
  // The line is tested for existence before its project is read; a missing and a foreign task get
  // the same answer.
  if (!*line || !of_project(project, (*line)->project)) return tl::unexpected(unknown("no dot task " + *task));
  return {};
}

// owner/name of the project's remote "origin" on GitHub.
tl::expected<std::string, ControlError> project_repository(const JoinedProject& project) {
  // A missing git root, a repository that cannot be opened, a missing origin and a URL that
  // target_from_url rejects all end as this lambda's error, which is replaced below by one
  // refusal.
  auto target = [&]() -> Result<std::string> {
    if (!project.root) return fail("the project is not a git repository");
    source_control::Repository repository = TRY(source_control::Repository::open(*project.root));
    return github::target_from_url(TRY(repository.remote_url("origin")));
  }();
  if (!target) {
    return tl::unexpected(ControlError{ErrorCode::Denied, "this agent's project has no GitHub repository as its "
                                                          "remote origin, so it has no maintenance jobs"});
  }
  return *target;
}

// GitHub ignores case in owner and repository names, so Acme/App and acme/app are equal.
bool same_repository(const std::string& a, const std::string& b) { return util::ascii_lower(a) == util::ascii_lower(b); }

Checked scope_repository(const JoinedProject& project, json& arguments) {
  auto repository = project_repository(project);
  if (!repository) return tl::unexpected(std::move(repository).error());
  if (auto given = given_text(arguments, "repo"); given && !same_repository(*given, *repository)) {
    return tl::unexpected(ControlError{ErrorCode::Denied, "this agent works on " + *repository + " only"});
  }
  // Written even when no repo was given: a job list without one would otherwise not be limited to
  // this repository.
  arguments["repo"] = *repository;
  return {};
}

// Demands a job_id even where the tool's schema leaves it optional, since a status call without
// one shows the latest jobs. The job is fetched to learn its repository, so a permitted call asks
// the desktop twice.
Checked scope_job(const JoinedProject& project, const json& arguments, ControlClient& desktop) {
  std::optional<std::string> job = given_text(arguments, "job_id");
  if (!job) {
    return tl::unexpected(ControlError::invalid("job_id is required: an agent joined to one project sees only that "
                                                "project's jobs"));
  }
  auto repository = project_repository(project);
  if (!repository) return tl::unexpected(std::move(repository).error());
  CallResult found = desktop.call(protocol::method_name(protocol::Method::GetJob), {{"job_id", *job}});
  if (!found) return tl::unexpected(std::move(found).error());
  auto of = found->find("repository");
  // A job without a readable repository is treated as foreign.
  if (of == found->end() || !of->is_string() || !same_repository(of->get<std::string>(), *repository)) {
    return tl::unexpected(unknown("no job " + *job));
  }
  return {};
}

// A default Checked holds success, and after the first failure the remaining checks are skipped. A
// tool with several bits must pass them all: a diff, with kProject and kTask, gets its project
// filled in and then its task looked up. kFree and kWholeList have no check here.
Checked scope_arguments(const JoinedProject& project, unsigned scope, json& arguments, ControlClient& desktop) {
  Checked checked;
  if (checked && (scope & tool_table::kProject)) checked = scope_project(project, arguments);
  if (checked && (scope & tool_table::kChat)) checked = scope_chat(project, arguments, desktop);
  if (checked && (scope & tool_table::kTask)) checked = scope_task(project, arguments);
  if (checked && (scope & tool_table::kRepository)) checked = scope_repository(project, arguments);
  if (checked && (scope & tool_table::kJob)) checked = scope_job(project, arguments, desktop);
  return checked;
}

CallResult projects_of_join(const JoinedProject& project, ControlClient& desktop) {
  CallResult listed = desktop.call(protocol::method_name(protocol::Method::ListProjects), json::object());
  if (!listed) return listed;
  json kept = json::array();
  for (const json& entry : listed->value("projects", json::array())) {
    // is_object() comes first because value() throws on anything else.
    if (entry.is_object() && entry.value("path", json()).is_string() && of_project(project, entry["path"].get<std::string>())) {
      kept.push_back(entry);
    }
  }
  (*listed)["projects"] = std::move(kept);
  return listed;
}

// Every waiting approval of the project's chats: the pages are read
// through, and the chats looked up once each.
CallResult approvals_of_join(const JoinedProject& project, ControlClient& desktop) {
  json kept = json::array();
  std::set<std::string> ours;
  std::set<std::string> others;
  json cursor;
  for (int page = 0; page < kApprovalPages; ++page) {
    json params = {{"limit", kApprovalPageRows}};
    if (cursor.is_string()) params["cursor"] = cursor;
    CallResult listed = desktop.call(protocol::method_name(protocol::Method::ListPendingApprovals), params);
    if (!listed) return listed;
    for (const json& approval : listed->value("approvals", json::array())) {
      const json chat = approval.is_object() ? approval.value("chatId", json()) : json();
      if (!chat.is_string()) continue;
      const std::string id = chat.get<std::string>();
      if (!ours.contains(id) && !others.contains(id)) {
        // A chat whose lookup fails is put with the others, so its approvals are left out and the
        // rest of the list still succeeds.
        auto belongs = chat_of_project(project, id, desktop);
        (belongs && *belongs ? ours : others).insert(id);
      }
      if (ours.contains(id)) kept.push_back(approval);
    }
    // The first request goes without a cursor, as it starts out null; after that, anything but a
    // string means the last page was read.
    cursor = listed->value("next_cursor", json());
    if (!cursor.is_string()) break;
  }
  // Counted before kept is moved into the answer, since a moved-from array no longer gives the
  // size.
  const std::size_t total = kept.size();
  return json{{"approvals", std::move(kept)}, {"next_cursor", nullptr}, {"total", total}};
}

}  // namespace

JoinedProject joined(std::string id, fs::path folder) {
  // The root has to be found before folder is moved into the result.
  std::optional<fs::path> root = dot::global::repo_root(folder);
  return JoinedProject{std::move(id), std::move(folder), std::move(root)};
}

CallResult call(const JoinedProject& project, protocol::Method tool, json arguments, ControlClient& desktop) {
  // The checks write keys into the arguments, which would throw on a string or an array.
  if (!arguments.is_object()) arguments = json::object();
  // These two lists return before the scope checks and do not pass on the agent's arguments, so
  // its limit or cursor has no effect.
  if (tool == protocol::Method::ListProjects) return projects_of_join(project, desktop);
  if (tool == protocol::Method::ListPendingApprovals) return approvals_of_join(project, desktop);
  Checked checked = scope_arguments(project, tool_table::tool(tool).scope, arguments, desktop);
  if (!checked) return tl::unexpected(std::move(checked).error());
  return desktop.call(protocol::method_name(tool), arguments);
}

}  // namespace corvandel::sidecar::tool_scope
