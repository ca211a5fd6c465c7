// The pipeline's two entries for the agent tools: a project's tests and a
// finished task's diff.
#include "core/base/source_control/repo_root.h"
#include "core/base/util/paths.h"
#include "core/dot/context/context.h"
#include "core/dot/pipeline/pipeline.h"
#include "core/dot/run/run.h"
#include "core/dot/task_log/task_log.h"
#include "core/dot/verify/verify.h"
#include "core/work/workflow_storage/workflow_storage.h"
#include "core/work/workflows/workflows.h"
#include "core/workspace/task_worktrees/task_worktrees.h"

namespace corvandel::dot {

namespace fs = std::filesystem;

Result<run::TestRun> run_tests(const fs::path& project, const std::optional<std::string>& command) {
  const std::optional<fs::path> root = global::repo_root(project);
  if (!root) return fail("not a git repository");
  // Looked up by the repository root, not by the path given, so the recorded command and the test
  // run refer to the same folder.
  const std::optional<std::string> recorded = recorded_test_command(*root);
  std::string to_run;
  if (command) {
    // The recorded command goes in as well, since a command may be accepted for being equal to it.
    // What runs afterwards is the text vet returns, not the argument.
    auto vetted = verify::vet(*command, recorded);
    if (!vetted) return fail("test command refused: " + vetted.error());
    to_run = std::move(*vetted);
  } else if (recorded) {
    // A recorded command is used as it stands, without passing through vet.
    to_run = *recorded;
  } else {
    return fail(
        "project memory has no `test command` fact yet; pass `command` or record one with `corvandel memory open`");
  }
  // The agent chose the command, or wrote the files it runs: confined.
  return run::run_confined_tests(*root, to_run);
}

Result<std::string> diff(const fs::path& project, const std::string& task_id) {
  auto log = TRY(task_log::TaskLog::open_default_for_reading());
  const std::optional<task_log::TaskLine> line = TRY(log.get(task_id));
  if (!line) return fail("unknown task id");
  // The log line marks a missing worktree with an empty path, so this has to be ruled out before
  // paths are compared.
  if (line->worktree.empty()) return fail("this task has no worktree");
  const fs::path directory = TRY(workflow_storage::resolve(std::nullopt));
  workflows::WorkflowStore store = TRY(workflows::WorkflowStore::open(directory));
  const std::vector<task_worktrees::TaskWorktree> records = TRY(task_worktrees::task_worktrees(store, project));
  for (const task_worktrees::TaskWorktree& record : records) {
    // The task id is known only to the log, so the worktree path links the log line to its stored
    // record. Records without a worktree are passed over, and the first match supplies the diff.
    if (record.worktree && util::same_path(*record.worktree, line->worktree)) return task_worktrees::changes(record);
  }
  return fail("the task's worktree is no longer recorded");
}

}  // namespace corvandel::dot
