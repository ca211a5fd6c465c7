// dot across projects and processes: the run slots that keep at most two
// dot tasks of a user running at once, the project a task request runs in,
// the projects dot knows, and the command line of the project worker a
// global task hands its planned work to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/source_control/repo_root.h"
#include "core/base/util/error.h"
#include "core/base/util/process.h"

namespace corvandel::dot {
struct TaskRequest;
}
namespace corvandel::dot::task_log {
class TaskLog;
}
namespace corvandel::dot::report {
struct Report;
}

namespace corvandel::dot::global {

// How many run slots the global dot and the tool backends share.
inline constexpr std::size_t kRunSlots = 2;

// A held run slot: the folder "dot/slots/<n>" under the home, holding the
// holder's process id in "pid". Dropping it removes the folder.
class Slot {
 public:
  // Tries slots 0 to count - 1, clearing those whose holder is gone, and
  // polls until `longest_wait` has passed; then fails with busy_for.
  [[nodiscard]] static Result<Slot> acquire(const std::filesystem::path& home, std::size_t count,
                                            std::chrono::steady_clock::duration longest_wait);

  Slot(Slot&& other) noexcept;
  Slot& operator=(Slot&& other) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend struct SlotMaker;
  explicit Slot(std::filesystem::path path) : path_(std::move(path)) {}
  void release();

  std::filesystem::path path_;  // empty once moved from
};

// "Dot was busy with other tasks for <span>, so this one didn't run. Send
// it again."
std::string busy_for(std::uint64_t seconds);

// The tool backends' refusal when every slot is taken.
std::string all_slots_taken(std::size_t count);

// The task log's projects, most recently used first, that are folders now.
[[nodiscard]] Result<std::vector<std::filesystem::path>> known_projects(task_log::TaskLog& log);

// The repository root the request runs in, or none for global mode; a
// named project outside any repository is an error.
[[nodiscard]] Result<std::optional<std::filesystem::path>> project_root_for(const TaskRequest& request);

// The project worker: `executable do --json --project <project> [--brain
// <id>] [--agent <id>] -- <task>`, in this process's folder and
// environment plus CORVANDEL_DOT_MODE=project and, with a task id,
// CORVANDEL_DOT_TASK_ID; no input, both outputs captured.
util::Command project_worker_command(const std::filesystem::path& executable, const std::filesystem::path& project,
                                     const std::string& task, const std::optional<std::string>& brain,
                                     const std::optional<std::string>& agent,
                                     const std::optional<std::string>& task_id);

// Why a worker that printed no report failed, from its exit code as
// util::exit_code gives it (-1 for a signal): the text after "corvandel: "
// on its last such standard-error line, else "the project dot failed (exit
// <code>)"; with exit code 0, "the project dot returned no report".
std::string worker_failure(std::string_view stderr_text, int exit_code);

// Runs the project worker of the running executable to its end, with no
// time limit, passes its standard error on to this process's and returns
// the report it printed; without one, the failure worker_failure names.
[[nodiscard]] Result<report::Report> run_project_subprocess(const std::filesystem::path& project,
                                                            const std::string& task,
                                                            const std::optional<std::string>& brain,
                                                            const std::optional<std::string>& agent,
                                                            const std::optional<std::string>& task_id);

// The same for any worker command: run to its end in a process group of
// its own (a process it leaves holding its output is ended with the group).
[[nodiscard]] Result<report::Report> run_worker(util::Command command);

// The report in a worker's standard output (its first JSON object, whatever
// the exit code), else the failure its standard error and exit code name.
[[nodiscard]] Result<report::Report> report_from_worker(std::string_view out, std::string_view err, int exit_code);

}  // namespace corvandel::dot::global
