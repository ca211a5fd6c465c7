/*
 * Builds the panel's view of a dot task and its JSON form. with_report starts from the log line,
 * takes the status from the starter's view of it, and adds branch, text and next step when that
 * view has a report.
 */
#include "src/dot/task.h"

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

// Shares the starter's rule, so both accept the same ids.
bool plain_id(std::string_view id) { return mcp_server::dot_tasks::plain_id(id); }

std::string last_name(const std::filesystem::path& path) {
  // "/work/widgets/" names widgets too.
  const std::filesystem::path named = path.has_filename() ? path : path.parent_path();
  // "/" and an empty path both end up equal to their own root path here, so they give no name.
  if (named == named.root_path()) return "";
  return util::lossy_utf8(named.filename().string());
}

DotTask with_report(const std::filesystem::path& home, const dot::task_log::TaskLine& line) {
  const mcp_server::dot_tasks::TaskView view = mcp_server::dot_tasks::task_view(home, line);
  // Filled by position, in DotTask's field order: nearly all are strings, so a swapped pair would
  // still compile. The last three stay empty when there is no report.
  DotTask task{line.id,       line.ts,         line.project,   last_name(line.project), line.agent, line.task,
               view.status,   line.result,     line.worktree,  {},                      {},         {}};
  if (view.report) {
    task.branch = view.report->branch.value_or("");
    task.text = dot::report::words::render(*view.report);
    task.next_step = view.report->window_next_step();
  }
  return task;
}

}  // namespace corvandel::desktop_dot::task
