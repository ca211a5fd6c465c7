// Internal: the tables an older store may hold and how SQL names them.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace corvandel::workflow_storage::tables {

// Copied in this order, so that referenced rows come first.
inline constexpr std::array<std::string_view, 12> kCopyOrder = {
    "tasks",           "task_revisions",           "task_runs",
    "task_native_sessions", "task_worktrees",      "automations",
    "automation_runs", "automation_github_polls",  "automation_github_events",
    "conversations",   "conversation_answers",     "workflow_artifacts",
};

// Fingerprinted but not copied row by row.
inline constexpr std::array<std::string_view, 3> kDerived = {
    "automation_github_runtime", "automation_run_summaries", "workflow_imports"};

// Ignored entirely: it names the scheduler of the older store only.
inline constexpr std::string_view kIgnored = "workflow_scheduler";

bool supported(std::string_view table);

// "name" with inner quotes doubled, for names built into SQL.
std::string quoted(std::string_view identifier);

}  // namespace corvandel::workflow_storage::tables
