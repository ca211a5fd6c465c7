// The memory index as other subsystems ask for it: with the project's
// recent task lines from dot's task log.
#include "core/dot/memory/memory.h"
#include "core/dot/task_log/task_log.h"

namespace corvandel::dot {

Result<std::string> memory_read(const std::optional<std::filesystem::path>& project) {
  task_log::TaskLog log = TRY(task_log::TaskLog::open_default_for_reading());
  std::vector<std::string> recent = TRY(recent_lines(log, project));
  return memory::index(project, recent);
}

Result<std::string> memory_read_at(const std::optional<std::filesystem::path>& project,
                                   const memory::MemoryDirectoryHandle& project_memory_dir) {
  task_log::TaskLog log = TRY(task_log::TaskLog::open_default_for_reading());
  std::string user_text = TRY(memory::read(memory::user_path()));
  std::string project_text =
      project_memory_dir ? TRY(memory::read_at(*project_memory_dir, memory::kMemoryFileName)) : std::string();
  std::vector<std::string> recent = TRY(recent_lines(log, project));
  return memory::render_index(user_text, project_text, recent);
}

}  // namespace corvandel::dot
