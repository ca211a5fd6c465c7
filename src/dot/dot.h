// The window's dot panel: starting a dot task, listing dot's tasks and
// showing one. The work runs on the blocking pool; the task itself runs in
// the background through the dot task starter.
//   dot_run   (task, project?) → {taskId}
//   dot_tasks (limit? = 30)    → DotTask[], oldest first
//   dot_task  (id)             → DotTask or null
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/dot/pipeline/task_request.h"
#include "src/dot/task.h"
#include "src/shell/commands.h"

namespace corvandel::desktop_dot {

template <class T>
using Answer = tl::expected<T, std::string>;

struct DotStart {
  std::string task_id;
};

Answer<DotStart> start(const std::string& task, const std::optional<std::string>& project);
Answer<std::vector<task::DotTask>> recent(std::int64_t limit);
Answer<std::optional<task::DotTask>> find(const std::string& id);

// The top-level folder of the repository holding the folder, or "That
// folder is not a git repository.".
Answer<std::filesystem::path> repository_root(const std::string& folder);
dot::TaskRequest task_request(const std::string& task, const std::string& id,
                              const std::optional<std::filesystem::path>& project, const std::filesystem::path& home);

void register_dot_commands(shell::CommandTable& table);

// Start-up: tasks run the real pipeline. Exit: the tasks' children are
// stopped, and every task that did not finish is recorded interrupted.
void install_pipeline();
void stop_tasks();

}  // namespace corvandel::desktop_dot
