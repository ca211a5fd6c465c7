/*
 * Answers dot's tool calls: starting a task and asking after it, running a project's tests,
 * showing a task's diff, and reading or writing memory. serve is the way in; it gathers the known
 * projects and picks one handler. The handlers check their arguments, and resolve a project where
 * they take one, before they call into dot, and they hand failures back as a ControlError. A real
 * run continues in the background after its answer, and the id in that answer is what the status
 * and diff calls take later.
 */
#include "core/automation/mcp_server/dot_tools/dot_tools.h"
#include "core/automation/mcp_server/unsupported.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agents/model/agent_name_parse.h"
#include "core/automation/mcp_server/dot_tasks.h"
#include "core/automation/mcp_server/maint_tools/context.h"
#include "core/base/source_control/repo_root.h"
#include "core/base/util/json_read.h"
#include "core/base/util/paths.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/dot/context/context.h"
#include "core/dot/memory/memory.h"
#include "core/dot/memory/reserved.h"
#include "core/dot/pipeline/pipeline.h"
#include "core/dot/report/report.h"
#include "core/dot/run/outcome.h"
#include "core/dot/storage/storage.h"
#include "core/dot/task_log/task_log.h"
#include "core/dot/verify/verify.h"

namespace corvandel::mcp_server::dot_tools {

namespace {

namespace fs = std::filesystem;
namespace args = maint_tools::args;
namespace protocol = control::protocol;
using dot_projects::KnownProjects;
using nlohmann::json;
using protocol::CallResult;
using protocol::ErrorCode;
using protocol::Method;

tl::unexpected<ControlError> converted(const Error& error) { return tl::unexpected(ControlError::from(error)); }

json folder_or_null(const std::optional<fs::path>& folder) {
  if (!folder) return nullptr;
  return util::path_text(*folder);
}

// None when the working folder cannot be determined, for instance because it was deleted;
// task_request then falls back to "/".
std::optional<fs::path> current_folder() {
  std::error_code error;
  fs::path here = fs::current_path(error);
  if (error) return std::nullopt;
  return here;
}

CallResult run_task(const fs::path& home, const json& arguments, const KnownProjects& known) {
  auto request = task_request(arguments, known, current_folder());
  if (!request) return tl::unexpected(std::move(request).error());
  // A dry run happens on the calling thread and is answered when the pipeline returns. It bypasses
  // dot_tasks::start, so it takes no slot there, records no placeholder and stores no report file
  // through finish.
  if (request->dry_run) {
    auto report = dot_tasks::run_pipeline(*request);
    if (!report) return converted(report.error());
    return dot_tasks::dry_run_value(*report);
  }
  // Copied out first because the request is moved into start on the next line; a reference to its
  // own `project` would then point into a moved-from object.
  const std::optional<fs::path> project = request->project;
  return dot_tasks::start(home, std::move(*request), project);
}

CallResult task_status(const fs::path& home, const json& arguments) {
  auto id = task_id(arguments);
  if (!id) return tl::unexpected(std::move(id).error());
  auto log = dot::task_log::TaskLog::open_default_for_reading();
  if (!log) return converted(log.error());
  auto line = log->get(*id);
  if (!line) return converted(line.error());
  // A log that could not be read was handled above; here the log was read and holds no line under
  // this id.
  if (!*line) return tl::unexpected(ControlError{ErrorCode::NotFound, "no dot task " + *id});
  nlohmann::ordered_json line_value = **line;
  json answer = {{"task_id", *id},
                 {"status", dot_tasks::status_word((*line)->result)},
                 {"summary", (*line)->render()},
                 {"line", json(line_value)}};
  // `report` is left out, not null, while no valid report file exists, as during a run. `status`
  // is there either way, so a poller should go by that.
  if (auto report = dot_tasks::read_report(home, *id)) answer["report"] = dot_tasks::report_value(*report);
  return answer;
}

CallResult run_tests(const json& arguments, const KnownProjects& known) {
  auto project = dot_projects::required_project(arguments, known);
  if (!project) return tl::unexpected(std::move(project).error());
  std::optional<std::string> command = args::optional_text(arguments, "command");
  // A command of nothing but white space counts as none given: "  " trims to empty, skips the
  // vetting and lets dot::run_tests work without one.
  if (command && util::trim_unicode(*command).empty()) command.reset();
  if (command) {
    // Has to come before dot::run_tests, which executes the command. The project's recorded test
    // command is passed along for vet to judge the given one by.
    auto vetted = dot::verify::vet(*command, dot::recorded_test_command(*project));
    if (!vetted) return tl::unexpected(ControlError::invalid("command refused: " + vetted.error()));
  }
  auto run = dot::run_tests(*project, command);
  if (!run) return converted(run.error());
  // `tail` is whatever the test command printed, so the answer carries the `untrusted` mark, as
  // the diff and memory texts do.
  return json{{"project", util::path_text(*project)},
              {"command", run->command},
              {"passed", run->passed},
              {"tail", run->output_tail},
              {"untrusted", true}};
}

CallResult get_diff(const json& arguments, const KnownProjects& known) {
  auto project = dot_projects::required_project(arguments, known);
  if (!project) return tl::unexpected(std::move(project).error());
  auto id = task_id(arguments);
  if (!id) return tl::unexpected(std::move(id).error());
  auto text = dot::diff(*project, *id);
  if (!text) return converted(text.error());
  return json{{"task_id", *id}, {"project", util::path_text(*project)}, {"text", *text}, {"untrusted", true}};
}

CallResult memory_read(const json& arguments, const KnownProjects& known) {
  auto project = dot_projects::optional_project(arguments, known);
  if (!project) return tl::unexpected(std::move(project).error());
  auto text = dot::memory_read(*project);
  if (!text) return converted(text.error());
  json answer = {{"project", folder_or_null(*project)}, {"text", *text}, {"untrusted", true}};
  // A hand edit the memory could not take, kept beside it; named until the
  // user removes it.
  json set_aside = json::array();
  for (const dot::memory::SetAsideCopy& copy : dot::memory::set_aside_copies(*project)) {
    set_aside.push_back({{"path", util::path_text(copy.path)}, {"message", dot::memory::set_aside_message(copy)}});
  }
  // The key appears only when there is a copy to name, so its presence alone tells the caller that
  // something was set aside.
  if (!set_aside.empty()) answer["set_aside"] = std::move(set_aside);
  return answer;
}

tl::expected<std::vector<dot::memory::Fact>, ControlError> facts(const json& arguments) {
  // A named object, since `given` is a reference and has to point at something that lives as long
  // as it does when `facts` is absent. With both branches const lvalues, the given array is not
  // copied either.
  const json none;
  const json& given = arguments.is_object() && arguments.contains("facts") ? arguments.at("facts") : none;
  auto read = util::read_json_array(given, dot::memory::read_fact);
  if (!read) return tl::unexpected(ControlError::invalid("facts: " + read.error().full_message()));
  if (read->empty()) return tl::unexpected(ControlError::invalid("facts must hold at least one {key, value}"));
  for (const dot::memory::Fact& fact : *read) {
    // Compared in canonical form, so another spelling of a reserved key that canonicalises to the
    // same text is caught too. A single reserved key refuses the whole call, and as nothing has
    // been written yet, the other facts are not stored either.
    if (dot::memory::reserved::is_reserved_key(dot::memory::canonical_key(fact.key))) {
      return tl::unexpected(
          ControlError{ErrorCode::Denied, "the memory key " + util::debug_quoted(fact.key) +
                                              " decides what dot executes; set it on this computer with `corvandel "
                                              "memory open`, not over MCP"});
    }
  }
  return std::move(*read);
}

// `project` does not filter anything; it goes to not_kept_text, which words the reason for project
// or user memory.
json facts_with_reasons(const std::vector<dot::memory::NotKept>& facts, bool project) {
  json out = json::array();
  for (const dot::memory::NotKept& lost : facts) {
    out.push_back({{"key", lost.fact.key}, {"value", lost.fact.value}, {"reason", dot::not_kept_text(lost.reason, project)}});
  }
  return out;
}

// `written` counts only the given facts the file holds; `not_kept` names
// the others and `dropped` the facts that made room, each with its reason.
CallResult memory_write(const json& arguments, const KnownProjects& known) {
  auto given = facts(arguments);
  if (!given) return tl::unexpected(std::move(given).error());
  auto project = dot_projects::optional_project(arguments, known);
  if (!project) return tl::unexpected(std::move(project).error());
  auto applied = dot::memory_write(*project, *given);
  if (!applied) return converted(applied.error());
  const bool in_project = project->has_value();
  // Follows the same choice as the write above: a named project means its own memory file, none
  // means the user's. The double dereference goes through the expected and then the optional.
  const fs::path path = in_project ? dot::memory::project_file(**project).path : dot::memory::user_path();
  return json{{"project", folder_or_null(*project)},
              {"path", util::path_text(path)},
              {"written", applied->kept},
              {"lines", applied->lines},
              {"not_kept", facts_with_reasons(applied->not_kept, in_project)},
              {"dropped", facts_with_reasons(applied->dropped, in_project)}};
}

}  // namespace

// Tells three cases apart: an absent or empty name is a success without a value, a recognised one
// is returned, and an unknown one is an error that starts with the key. A bad "brain" thus reads
// "brain: ..." and is not mistaken for a bad "agent".
tl::expected<std::optional<model::AgentName>, ControlError> agent(const json& arguments, std::string_view key) {
  const std::optional<std::string> name = args::optional_text(arguments, key);
  if (!name || name->empty()) return std::nullopt;
  auto parsed = model::agent_name_from_str(*name);
  if (!parsed) return tl::unexpected(ControlError::invalid(std::string(key) + ": " + parsed.error().full_message()));
  return *parsed;
}

tl::expected<std::string, ControlError> task_id(const json& arguments) {
  auto id = args::required_text(arguments, "task_id");
  if (!id) return id;
  // The same characters as dot_tasks::plain_id accepts, because the id goes on to name a report
  // file: "../x" fails at its first dot.
  const bool well_formed = std::all_of(id->begin(), id->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!well_formed) return tl::unexpected(ControlError::invalid("task_id must be a dot task id"));
  return id;
}

tl::expected<dot::TaskRequest, ControlError> task_request(const json& arguments, const KnownProjects& known,
                                                          const std::optional<fs::path>& working_folder) {
  dot::TaskRequest request;
  auto task = args::required_text(arguments, "task");
  if (!task) return tl::unexpected(std::move(task).error());
  request.task = std::move(*task);
  auto chosen_agent = agent(arguments, "agent");
  if (!chosen_agent) return tl::unexpected(std::move(chosen_agent).error());
  auto chosen_brain = agent(arguments, "brain");
  if (!chosen_brain) return tl::unexpected(std::move(chosen_brain).error());
  request.agent = *chosen_agent;
  request.brain = *chosen_brain;
  request.cwd = working_folder.value_or(fs::path("/"));

  auto named = dot_projects::optional_project(arguments, known);
  if (!named) return tl::unexpected(std::move(named).error());
  request.project = *named;
  // With no project named, the repository around the working folder is used, but it must pass the
  // same check as a named one. If it is not known the call fails, so a task does not quietly turn
  // into a global run; only a folder outside any repository leaves the project empty.
  if (!request.project) {
    if (auto root = dot::global::repo_root(request.cwd)) {
      auto project = dot_projects::known_project(util::path_text(*root), known);
      if (!project) return tl::unexpected(std::move(project).error());
      request.project = std::move(*project);
    }
  }

  // Chosen here, before the task runs, so that start can answer with it at once. Both fields get
  // the same value, which adopt_task_id then finds in place.
  const std::string id = util::new_uuid_v4();
  request.id = id;
  request.task_id = id;
  request.dry_run = args::optional_flag(arguments, "dry_run");
  return request;
}

CallResult serve(Method tool, const json& arguments) {
  const fs::path home = dot::home();
  // Gathered once per call and shared by its checks, so one request is judged against one list,
  // and a project opened since the last call counts.
  const KnownProjects known = KnownProjects::gather();
  switch (tool) {
    case Method::RunTask: return run_task(home, arguments, known);
    case Method::TaskStatus: return task_status(home, arguments);
    case Method::RunTests: return run_tests(arguments, known);
    case Method::GetDiff: return get_diff(arguments, known);
    case Method::MemoryRead: return memory_read(arguments, known);
    case Method::MemoryWrite: return memory_write(arguments, known);
    default: return tl::unexpected(unsupported_tool(tool));
  }
}

}  // namespace corvandel::mcp_server::dot_tools
