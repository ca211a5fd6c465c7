/*
 * Checks what the window sends for dot's panel and turns it into calls on the task starter and the
 * task log. A start goes from trimmed sentence to repository root to new id to starter; a listing
 * or lookup opens the log for reading and joins its lines with their reports. Failures travel as
 * plain sentences in Answer, and the command handlers run these functions through blocking and
 * turn the results into JSON.
 */
#include "src/dot/dot.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/automation/mcp_server/dot_tasks.h"
#include "core/base/util/text.h"
#include "core/base/util/uuid.h"
#include "core/dot/global/global.h"
#include "core/dot/pipeline/pipeline.h"
#include "core/dot/report/report.h"
#include "core/dot/storage/storage.h"
#include "core/dot/task_log/task_log.h"
#include "src/dot/blocking.h"
#include "src/dot/chat.h"
#include "src/shell/command_args.h"

namespace corvandel::desktop_dot {
namespace {

namespace dot_tasks = mcp_server::dot_tasks;

constexpr std::int64_t kDefaultTasks = 30;

std::string unreadable_tasks(const Error& error) { return "Dot could not read its tasks: " + error.full_message(); }

// A project of blanks counts as no project, so "  " starts a global task instead of failing as a
// folder. Other text is passed on untrimmed.
std::optional<std::string> chosen(const std::optional<std::string>& project) {
  if (!project || util::trim(*project).empty()) return std::nullopt;
  return project;
}

// Starts from array() because a default JSON value is null: an empty list has to reach the window
// as [].
template <class T>
nlohmann::ordered_json as_json(const std::vector<T>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& item : items) out.push_back(item);
  return out;
}

}  // namespace

// canonical resolves links and fails when the folder does not exist; the error_code form reports
// that without throwing. A missing folder and one outside a repository get the same sentence.
Answer<std::filesystem::path> repository_root(const std::string& folder) {
  std::error_code failed;
  const std::filesystem::path canonical = std::filesystem::canonical(folder, failed);
  if (failed) return tl::unexpected(std::string("That folder is not a git repository."));
  auto root = dot::global::repo_root(canonical);
  if (!root) return tl::unexpected(std::string("That folder is not a git repository."));
  return *root;
}

// cwd and global both follow from project: with /work/widgets that is the cwd and global is false;
// without one, cwd is home and global is true.
dot::TaskRequest task_request(const std::string& task, const std::string& id,
                              const std::optional<std::filesystem::path>& project, const std::filesystem::path& home) {
  dot::TaskRequest request;
  request.task = task;
  request.id = id;
  request.project = project;
  request.cwd = project.value_or(home);
  request.global = !project.has_value();
  return request;
}

Answer<DotStart> start(const std::string& task, const std::optional<std::string>& project) {
  const std::string sentence(util::trim(task));
  if (sentence.empty()) return tl::unexpected(std::string("Give dot a task in one sentence."));
  std::optional<std::filesystem::path> root;
  // Comes before the id is made and the starter is called, so a bad folder leaves nothing started.
  if (auto folder = chosen(project)) root = TRY_ANSWER(repository_root(*folder));
  const std::string id = util::new_uuid_v4();
  const std::filesystem::path home = dot::home();
  auto started = dot_tasks::start(home, task_request(sentence, id, root, home), root);
  if (!started) {
    // Busy is reworded with the slot count; other failures keep the starter's own message.
    if (started.error().code == control::protocol::ErrorCode::Busy) {
      return tl::unexpected("Dot is already running " + std::to_string(dot::global::kRunSlots) +
                            " tasks, the most this computer takes at once. Try again when one finishes.");
    }
    return tl::unexpected(started.error().message);
  }
  return DotStart{id};
}

Answer<std::vector<task::DotTask>> recent(std::int64_t limit) {
  auto log = dot::task_log::TaskLog::open_default_for_reading();
  if (!log) return tl::unexpected(unreadable_tasks(log.error()));
  auto lines = log->recent(std::nullopt, limit);
  if (!lines) return tl::unexpected(unreadable_tasks(lines.error()));
  // The log answers newest first and the panel wants oldest first: with tasks A, B, C and a limit
  // of 2, C, B becomes B, C.
  std::reverse(lines->begin(), lines->end());
  const std::filesystem::path home = dot::home();
  std::vector<task::DotTask> tasks;
  for (const auto& line : *lines) tasks.push_back(task::with_report(home, line));
  return tasks;
}

// The id is checked before the log is opened, since it may go on to name a report file. An unknown
// id is an empty optional, not an error, and dot_task sends it as null.
Answer<std::optional<task::DotTask>> find(const std::string& id) {
  if (!task::plain_id(id)) return tl::unexpected(std::string("That is not a dot task."));
  auto log = dot::task_log::TaskLog::open_default_for_reading();
  if (!log) return tl::unexpected(unreadable_tasks(log.error()));
  auto line = log->get(id);
  if (!line) return tl::unexpected(unreadable_tasks(line.error()));
  if (!*line) return std::optional<task::DotTask>();
  return std::optional<task::DotTask>(task::with_report(dot::home(), **line));
}

void register_dot_commands(shell::CommandTable& table) {
  shell::add_async(table, "dot_run",
                   shell::params(shell::app(), shell::arg<std::string>("task"), shell::optional_arg<std::string>("project")),
                   [](shell::App& app, std::string task, std::optional<std::string> project) {
                     return blocking(app, [=]() -> Answer<nlohmann::ordered_json> {
                       DotStart started = TRY_ANSWER(start(task, project));
                       return nlohmann::ordered_json{{"taskId", started.task_id}};
                     });
                   });
  shell::add_async(table, "dot_tasks",
                   shell::params(shell::app(), shell::optional_arg<std::uint32_t>("limit")),
                   [](shell::App& app, std::optional<std::uint32_t> limit) {
                     return blocking(app, [=]() -> Answer<nlohmann::ordered_json> {
                       return as_json(TRY_ANSWER(recent(limit.value_or(kDefaultTasks))));
                     });
                   });
  shell::add_async(table, "dot_task", shell::params(shell::app(), shell::arg<std::string>("id")),
                   [](shell::App& app, std::string id) {
                     return blocking(app, [=]() -> Answer<nlohmann::ordered_json> {
                       auto found = TRY_ANSWER(find(id));
                       if (!found) return nlohmann::ordered_json(nullptr);
                       return nlohmann::ordered_json(*found);
                     });
                   });
  chat::register_chat_commands(table);
}

// The starter takes the pipeline as a function, and this joins the two.
void install_pipeline() { dot_tasks::set_pipeline(dot::run_task); }

void stop_tasks() { dot_tasks::stop_tasks(); }

}  // namespace corvandel::desktop_dot
