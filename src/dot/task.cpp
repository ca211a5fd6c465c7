#include "src/dot/task.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/automation/mcp_server/dot_tasks.h"
#include "core/base/util/text.h"
#include "core/dot/report/report.h"
#include "core/dot/report/words.h"

namespace corvandel::desktop_dot::task {

void to_json(nlohmann::ordered_json& out, const DotTask& task) {
  out = nlohmann::ordered_json{{"id", task.id},
                               {"ts", task.ts},
                               {"project", task.project},
                               {"projectName", task.project_name},
                               {"agent", task.agent},
                               {"task", task.task},
                               {"status", task.status},
                               {"result", task.result},
                               {"worktree", task.worktree},
                               {"branch", task.branch},
                               {"text", task.text},
                               {"nextStep", task.next_step}};
}

bool plain_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string last_name(const std::filesystem::path& path) {
  // "/work/widgets/" names widgets too.
  const std::filesystem::path named = path.has_filename() ? path : path.parent_path();
  if (named == named.root_path()) return "";
  return util::lossy_utf8(named.filename().string());
}

DotTask with_report(const std::filesystem::path& home, const dot::task_log::TaskLine& line) {
  DotTask task{line.id,
               line.ts,
               line.project,
               last_name(line.project),
               line.agent,
               line.task,
               mcp_server::dot_tasks::status_word(line.result),
               line.result,
               line.worktree,
               {},
               {},
               {}};
  // Any other id is never turned into a path: such a task has no report.
  if (!plain_id(line.id)) return task;
  if (auto report = mcp_server::dot_tasks::read_report(home, line.id)) {
    task.branch = report->branch.value_or("");
    task.text = dot::report::words::render(*report);
    task.next_step = report->next_step();
  }
  return task;
}

}  // namespace corvandel::desktop_dot::task
