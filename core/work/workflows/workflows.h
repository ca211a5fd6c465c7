// The shared workflow store `tasks.sqlite3`: saved tasks with their
// immutable revisions, task runs and the native sessions behind them. Other
// subsystems keep their own tables in the same file and run their own
// statements on the store's connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agents/model/agent_name.h"
#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"
#include "core/work/catalog/skill_reference.h"
#include "core/work/workflows/native_runs.h"

namespace corvandel::desktop_handoff {
struct ProviderSessionBinding;
}

namespace corvandel::workflows {

inline constexpr const char* kDatabaseName = "tasks.sqlite3";

// A saved task's definition.
struct TaskConfig {
  std::string name;
  model::AgentName agent = model::AgentName::Claude;
  std::string instructions;
  // Project-relative file references.
  std::vector<std::string> files;
  std::vector<catalog::SkillReference> skills;

  bool operator==(const TaskConfig&) const = default;
};

// {"name","agent","instructions","files","skills"} in this order.
nlohmann::ordered_json task_config_json(const TaskConfig& config);

// One immutable saved version of a task.
struct TaskRevision {
  std::string task_id;
  std::string revision_id;
  std::int64_t version = 0;
  // Unix milliseconds.
  std::int64_t created_at = 0;
  TaskConfig config;

  bool operator==(const TaskRevision&) const = default;
};

enum class RunStatus { Launching, Running, Exited, LaunchFailed };

// One run of a revision in a terminal tab.
struct TaskRun {
  std::string id;
  TaskRevision revision;
  // The terminal session id, exactly as the caller gave it.
  std::string session_id;
  std::string request;
  RunStatus status = RunStatus::Launching;
  // Unix milliseconds.
  std::int64_t created_at = 0;
  std::optional<std::int64_t> finished_at;
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> error;
  std::optional<NativeTaskSession> native_session;
  std::optional<std::string> resume_of;
  std::optional<std::string> binding_error;
};

// Unknown keys refused; "skills" may be missing. Also an array of four or
// five values in key order.
[[nodiscard]] Result<TaskConfig> read_task_config(const nlohmann::json& value);

// {"taskId","revisionId","version","createdAt","config"} in this order.
nlohmann::ordered_json task_revision_json(const TaskRevision& revision);
// All five keys required; unknown keys ignored.
[[nodiscard]] Result<TaskRevision> read_task_revision(const nlohmann::json& value);

// Every key written, null for an absent value.
nlohmann::ordered_json task_run_json(const TaskRun& run);

// The prompt an agent receives for a run: the revision's name, version,
// instructions, file references and skills, and the run's request.
std::string task_prompt(const TaskRun& run);

// A handle owning one connection to the store; used by one thread at a
// time. Every operation that addresses a project takes the project folder
// and sees only that project's records.
class WorkflowStore {
 public:
  // Creates the folder (0700) and an empty database file (0600) when
  // missing, refuses links, narrows widened modes, and creates every table.
  [[nodiscard]] static Result<WorkflowStore> open(const std::filesystem::path& directory);

  // For the tables of other subsystems.
  util::Database& connection() { return db_; }

  // ---- saved tasks ----

  // A new task (no id, no base) or a new revision of one; the stored
  // revision unchanged when the configuration equals the latest one.
  [[nodiscard]] Result<TaskRevision> save(const std::filesystem::path& project, std::optional<std::string> task_id,
                                          std::optional<std::string> base_revision, TaskConfig config);
  [[nodiscard]] Result<TaskRevision> revision(const std::filesystem::path& project, std::string_view revision_id);
  // Newest version first, at most 100.
  [[nodiscard]] Result<std::vector<TaskRevision>> history(const std::filesystem::path& project,
                                                          std::string_view task_id);
  // The latest revision of every task, newest first.
  [[nodiscard]] Result<std::vector<TaskRevision>> list(const std::filesystem::path& project);

  // ---- task runs ----

  [[nodiscard]] Result<TaskRun> begin_run(const std::filesystem::path& project, std::string_view revision_id,
                                          std::string_view session_id, std::string_view request);
  // Single guarded updates: a move from any other status changes nothing.
  [[nodiscard]] Result<void> mark_running(std::string_view run_id);
  [[nodiscard]] Result<void> mark_failed(std::string_view run_id, std::string_view error);
  [[nodiscard]] Result<void> finish(std::string_view run_id, std::optional<std::uint32_t> exit_code);
  [[nodiscard]] Result<TaskRun> run(const std::filesystem::path& project, std::string_view run_id);
  // The 100 newest runs.
  [[nodiscard]] Result<std::vector<TaskRun>> runs(const std::filesystem::path& project);

  // ---- native sessions of runs ----

  [[nodiscard]] Result<std::optional<std::string>> native_token(const std::filesystem::path& project,
                                                                std::string_view run_id);
  [[nodiscard]] Result<void> attach_native_token(const std::filesystem::path& project, std::string_view run_id,
                                                 std::string_view token);
  [[nodiscard]] Result<void> record_binding_error(const std::filesystem::path& project, std::string_view run_id,
                                                  std::string_view diagnostic);
  // The binding must own the run (its token) and name an exact session.
  [[nodiscard]] Result<void> record_native_binding(const std::filesystem::path& project, std::string_view run_id,
                                                   const desktop_handoff::ProviderSessionBinding& binding);
  [[nodiscard]] Result<TaskRun> begin_resumed_run(const std::filesystem::path& project,
                                                  std::string_view source_run_id, std::string_view session_id);

  // ---- scheduler row ----

  // Releases the row only when this owner holds it.
  [[nodiscard]] Result<void> deactivate_scheduler(std::string_view owner);

 private:
  explicit WorkflowStore(util::Database db) : db_(std::move(db)) {}
  util::Database db_;
};

}  // namespace corvandel::workflows
