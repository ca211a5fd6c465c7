// What the engine keeps of the dot tasks it serves, beside dot's own task
// log: for each task it created, its project and whole title
// ("engine/tasks/<task id>.json"), and for each worker it started, the
// process ("engine/runs/<task id>.json"), so that an engine started later
// finds the runs of one that stopped. Files are written whole (private,
// atomic); one that cannot be read is set aside as "<file>.damaged".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::sidecar::task_records {

struct TaskRecord {
  std::string task_id;
  std::string project_id;
  std::string title;
  // The agent the task was created with; none lets dot pick.
  std::optional<std::string> dot_id;
};

struct RunRecord {
  std::string task_id;
  std::string project_id;
  pid_t pid = 0;
  // The worker's start time in the system's clock ticks since boot, which
  // tells it from a later process that got its id.
  std::uint64_t started = 0;
};

[[nodiscard]] Result<void> save_task(const TaskRecord& record);
// None when the task has no record.
[[nodiscard]] Result<std::optional<TaskRecord>> load_task(std::string_view task_id);

[[nodiscard]] Result<void> save_run(const RunRecord& record);
void remove_run(std::string_view task_id);
// Every readable run record; damaged ones are set aside.
std::vector<RunRecord> runs();

// The start time of a live process, as RunRecord::started holds it.
std::optional<std::uint64_t> process_started(pid_t pid);
// Whether the run's worker still runs.
bool alive(const RunRecord& record);

}  // namespace corvandel::sidecar::task_records
