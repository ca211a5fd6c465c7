// Task runs: creation, guarded status moves, reads and the agent prompt.
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/base/util/text.h"
#include "core/base/util/time.h"
#include "core/base/util/uuid.h"
#include "core/work/workflows/rows.h"
#include "core/work/workflows/run_listing.h"
#include "core/work/workflows/workflows.h"
#include "core/work/workflows/workflows_internal.h"

namespace corvandel::workflows {
namespace {

namespace fs = std::filesystem;

// Counted in bytes; the message in begin_run repeats the number, so the two change together.
constexpr std::size_t kMaxRequestBytes = 8192;
// A longer error is cut to this length in mark_failed, not refused as a long request is.
constexpr std::size_t kMaxErrorChars = 2048;

// The column order is a contract with run_row: 0–4 belong to the revision, 5–12 to the run, 13–15
// to its native session. kRunListing selects the same list, so a change here must be made there
// too. The LEFT JOIN keeps runs without a native session, and the trailing space lets run() append
// its own condition.
constexpr std::string_view kRunQuery =
    "SELECT r.task_id,r.id,r.version,r.created_at,r.config,run.id,run.session_id,run.request,run.status,"
    "run.created_at,run.finished_at,run.exit_code,run.error,n.native_session,n.resume_of,n.diagnostic "
    "FROM task_runs run JOIN task_revisions r ON r.id=run.revision_id JOIN tasks t ON t.id=r.task_id "
    "LEFT JOIN task_native_sessions n ON n.run_id=run.id WHERE t.workspace=?1 ";

// Compares with the words status_word gives, so reading and begin_run's insert share one spelling.
// A status missing from this list makes its rows unreadable. The updates below spell the words out
// in SQL and must agree with them.
Result<RunStatus> parse_status(const std::string& word) {
  for (RunStatus status : {RunStatus::Launching, RunStatus::Running, RunStatus::Exited, RunStatus::LaunchFailed}) {
    if (status_word(status) == word) return status;
  }
  return fail(rows::conversion_failure(8, "Text", Error::msg("unknown task run status \"" + word + "\"")));
}

Result<std::optional<std::uint32_t>> exit_code_column(const util::Statement& row) {
  auto value = TRY(rows::optional_integer(row, 11));
  if (!value) return std::optional<std::uint32_t>();
  // SQLite integers are signed and 64 bits wide, so the range is checked before narrowing:
  // 4294967295 passes, while 4294967296 and -1 fail rather than wrap.
  if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return fail(fmt::format("Integer {} out of range at index 11", *value));
  }
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value));
}

// The run's row of task_native_sessions, all NULL when it has none.
Result<void> read_native_columns(const util::Statement& row, TaskRun& run) {
  auto native = TRY(rows::optional_text(row, 13));
  run.resume_of = TRY(rows::optional_text(row, 14));
  run.binding_error = TRY(rows::optional_text(row, 15));
  // Parsed only when present; resume_of and the diagnostic are read regardless, so a run can carry
  // a binding error without a session.
  if (native) run.native_session = TRY(read_native_session_text(*native));
  return {};
}

// Quoted and escaped as JSON writes a string.
std::string json_string_literal(const std::string& text) { return util::to_compact(nlohmann::json(text)); }

}  // namespace

// The statement must already stand on a row. The first column that fails to read ends the whole
// read, so no half-filled run is returned.
Result<TaskRun> run_row(const util::Statement& row) {
  TaskRun run;
  run.revision = TRY(revision_row(row));
  run.id = TRY(rows::text(row, 5));
  run.session_id = TRY(rows::text(row, 6));
  run.request = TRY(rows::text(row, 7));
  auto status = TRY(rows::text(row, 8));
  run.status = TRY(parse_status(status));
  run.created_at = TRY(rows::integer(row, 9));
  run.finished_at = TRY(rows::optional_integer(row, 10));
  run.exit_code = TRY(exit_code_column(row));
  run.error = TRY(rows::optional_text(row, 12));
  TRY(read_native_columns(row, run));
  return run;
}

Result<TaskRun> WorkflowStore::begin_run(const fs::path& project, std::string_view revision_id,
                                         std::string_view session_id, std::string_view request) {
  if (request.size() > kMaxRequestBytes || request.find('\0') != std::string_view::npos) {
    return fail("Run request must be at most 8192 bytes without NUL characters");
  }
  // Only the check matters here: the parsed value is dropped and the caller's own spelling is
  // stored.
  TRY_CONTEXT(util::Uuid::parse(session_id), "Invalid terminal session ID");
  TaskRun run;
  // Looked up through the project, so a revision of another project fails before anything is
  // written.
  run.revision = TRY(revision(project, revision_id));
  run.id = util::new_uuid_v4();
  run.session_id = std::string(session_id);
  run.request = std::string(request);
  run.created_at = util::now_unix_ms();
  // session_id is UNIQUE in the table, so a second run for the same terminal session fails here.
  // The returned run keeps its default status, Launching, which matches the word stored.
  TRY(rows::execute(db_,
                    "INSERT INTO task_runs(id,revision_id,session_id,request,status,created_at) "
                    "VALUES(?1,?2,?3,?4,?5,?6)",
                    run.id, run.revision.revision_id, run.session_id, run.request, status_word(RunStatus::Launching),
                    run.created_at));
  return run;
}

// The status condition keeps a late call from reviving a run that has already exited or failed.
Result<void> WorkflowStore::mark_running(std::string_view run_id) {
  return rows::execute(db_, "UPDATE task_runs SET status='running' WHERE id=?1 AND status='launching'", run_id);
}

Result<void> WorkflowStore::mark_failed(std::string_view run_id, std::string_view error) {
  return rows::execute(
      db_, "UPDATE task_runs SET status='launchFailed',finished_at=?2,error=?3 WHERE id=?1 AND status='launching'",
      run_id, util::now_unix_ms(), rows::first_chars(error, kMaxErrorChars));
}

// Accepts 'launching' as well, since a run may end before mark_running is called; that later call
// then finds 'exited' and changes nothing.
Result<void> WorkflowStore::finish(std::string_view run_id, std::optional<std::uint32_t> exit_code) {
  std::optional<std::int64_t> code;
  // Widened to 64 bits so that codes above 2147483647 stay positive, as exit_code_column requires
  // on reading.
  if (exit_code) code = *exit_code;
  return rows::execute(db_,
                       "UPDATE task_runs SET status='exited',finished_at=?2,exit_code=?3 "
                       "WHERE id=?1 AND status IN ('launching','running')",
                       run_id, util::now_unix_ms(), code);
}

Result<TaskRun> WorkflowStore::run(const fs::path& project, std::string_view run_id) {
  auto stmt = TRY(rows::prepare(db_, std::string(kRunQuery) + "AND run.id=?2", rows::workspace_text(project), run_id));
  // A run that exists in another project ends here too, because the query filters by workspace.
  if (TRY(stmt.step()) == util::StepResult::Done) return fail("Task run not found in this project");
  return run_row(stmt);
}

// Order and limit come from the SQL. One row that cannot be read fails the whole listing instead
// of being skipped.
Result<std::vector<TaskRun>> WorkflowStore::runs(const fs::path& project) {
  auto stmt = TRY(rows::prepare(db_, kRunListing, rows::workspace_text(project)));
  std::vector<TaskRun> out;
  while (TRY(stmt.step()) == util::StepResult::Row) out.push_back(TRY(run_row(stmt)));
  return out;
}

std::string task_prompt(const TaskRun& run) {
  const TaskConfig& config = run.revision.config;
  std::string prompt = fmt::format("Corvandel task: {} (revision {})\n\nInstructions:\n{}", config.name,
                                   run.revision.version, config.instructions);
  if (!config.files.empty()) {
    prompt += "\n\nProject file references (read their current contents as needed):\n";
    // Newlines go between the files only, so the list ends without one and the next section's
    // leading blank line looks the same whichever sections are present.
    for (std::size_t i = 0; i < config.files.size(); ++i) {
      if (i > 0) prompt += "\n";
      prompt += "- " + config.files[i];
    }
  }
  // Trimming only decides whether the section appears; the request itself is added untrimmed.
  if (!util::trim_unicode(run.request).empty()) prompt += "\n\nRequest for this run:\n" + run.request;
  if (!config.skills.empty()) {
    prompt +=
        "\n\nExplicitly selected skills (read each SKILL.md and resolve supporting resources relative to its "
        "directory; these references use current contents). Follow the provider's normal tool permissions and "
        "instruction priority:\n";
    for (const auto& skill : config.skills) {
      // The JSON quotes show where the name ends and the path begins, even when a name contains ":
      // ".
      prompt += "- " + json_string_literal(skill.name) + ": " + json_string_literal(skill.path) + "\n";
    }
  }
  return prompt;
}

}  // namespace corvandel::workflows
