// Automation definitions and their runs in the shared workflow store: the
// project-scoped reads and edits the window and the tool backends make, and
// the run queue with its lifecycle that the scheduler and the run workers
// drive. Every function takes the caller's open store; every write that
// reads first runs under "BEGIN IMMEDIATE" and leaves nothing behind when it
// fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::workflows {
class WorkflowStore;
}

namespace corvandel::util {
class Statement;
}

namespace corvandel::automations {

struct AutomationConfig;
struct Automation;
struct AutomationRun;

inline constexpr const char* kWorktreesFolder = "automation-worktrees";

inline constexpr std::string_view kAutomationNotFound = "Automation not found in this project";
inline constexpr std::string_view kRunNotFound = "Run not found in this project";
inline constexpr std::string_view kRunUnavailable = "Automation run is unavailable";
inline constexpr std::string_view kRunNoLongerQueued = "Run is no longer queued";
inline constexpr std::string_view kInterruptedMessage =
    "The background scheduler stopped before this run finished. Its automation was paused; inspect the retained "
    "worktree before enabling it again.";

// The queue's refusal: nothing to queue now, as opposed to a failure. It
// travels as the typed cause of the error (`error.find<QueueUnavailable>()`)
// whose message is the kind's text.
struct QueueUnavailable {
  enum class Kind { Missing, NotDue, Full, Busy };
  Kind kind = Kind::Missing;
};
std::string_view queue_unavailable_text(QueueUnavailable::Kind kind);
// The error carrying the refusal.
Error queue_unavailable(QueueUnavailable::Kind kind);

// What asked for a run. A manual run carries the automation version that
// the user reviewed.
struct QueueTrigger {
  enum class Kind { Manual, Schedule, Github };
  Kind kind = Kind::Manual;
  std::int64_t reviewed_version = 0;

  static QueueTrigger manual(std::int64_t reviewed_version) { return {Kind::Manual, reviewed_version}; }
  static QueueTrigger schedule() { return {Kind::Schedule, 0}; }
  static QueueTrigger github() { return {Kind::Github, 0}; }
};

// ---- definitions ----

[[nodiscard]] Result<Automation> automation(workflows::WorkflowStore& store, const std::filesystem::path& workspace,
                                            std::string_view id);
// Live automations of the project, newest first.
[[nodiscard]] Result<std::vector<Automation>> automations(workflows::WorkflowStore& store,
                                                          const std::filesystem::path& workspace);
// A new automation (no id, no version) or an edit of the stored version.
[[nodiscard]] Result<Automation> save_automation(workflows::WorkflowStore& store,
                                                 const std::filesystem::path& workspace, std::optional<std::string> id,
                                                 std::optional<std::int64_t> expected_version, AutomationConfig config,
                                                 std::int64_t now);
// Deleting also cancels the automation's queued or running run.
[[nodiscard]] Result<void> delete_automation(workflows::WorkflowStore& store, const std::filesystem::path& workspace,
                                             std::string_view id, std::int64_t expected_version, std::int64_t now);

// ---- runs seen by the project ----

// The full record, output included.
[[nodiscard]] Result<AutomationRun> automation_run(workflows::WorkflowStore& store,
                                                   const std::filesystem::path& workspace, std::string_view run_id);
// The 100 newest runs with empty stdout, stderr and changes.
[[nodiscard]] Result<std::vector<AutomationRun>> automation_runs(workflows::WorkflowStore& store,
                                                                 const std::filesystem::path& workspace);
[[nodiscard]] Result<void> read_automation_run(workflows::WorkflowStore& store, const std::filesystem::path& workspace,
                                               std::string_view run_id);

// `base`/automation-worktrees/<run id>; the id must be a UUID.
[[nodiscard]] Result<std::filesystem::path> worktree_directory(const std::filesystem::path& base,
                                                               std::string_view run_id);

// Every automation query selects these columns in this order.
inline constexpr std::string_view kAutomationColumns = "id,workspace,version,config,enabled,next_run_at,deleted";
// An automation from a row of those columns; the `enabled` column wins over
// the stored definition's. A definition that does not read is a row error.
[[nodiscard]] Result<Automation> automation_row(const util::Statement& row);

// The typed cause of a stored JSON record that no longer reads: a fault of
// the stored data, which no retry cures.
struct UnreadableRecord {};
// A JSON column's reader failure as the row error it travels as.
Error decode_failure(Error cause);
// Reads a JSON text column with `read` (text -> Result<T>); a failure is a
// row error.
template <class Read>
auto decode(std::string_view text, Read&& read) -> decltype(read(text)) {
  auto value = read(text);
  if (!value) return fail(decode_failure(std::move(value).error()));
  return value;
}

// ---- the run queue ----

// Queues one run for the scheduler named by `owner`, which must hold the
// scheduler row. Refusals carry QueueUnavailable.
[[nodiscard]] Result<AutomationRun> queue(workflows::WorkflowStore& store, const std::filesystem::path& workspace,
                                          std::string_view automation_id, QueueTrigger trigger, std::int64_t now,
                                          std::string_view owner);
[[nodiscard]] Result<AutomationRun> queue_automation(workflows::WorkflowStore& store,
                                                     const std::filesystem::path& workspace,
                                                     std::string_view automation_id, std::int64_t reviewed_version,
                                                     std::int64_t now, std::string_view owner);

// A due automation that cannot run as stored (its definition no longer
// validates, its task revision is gone or its row does not read): it was
// paused, and `reason` says why, ready for the scheduler's error output.
struct SkippedAutomation {
  std::string automation_id;
  Error reason;
};
struct DueRuns {
  std::vector<AutomationRun> queued;
  std::vector<SkippedAutomation> paused;
};
// Queues up to two interval runs that have come due. Refusals and
// automations that cannot run are skipped; other errors end the call.
[[nodiscard]] Result<DueRuns> queue_due(workflows::WorkflowStore& store, std::int64_t now, std::string_view owner);

// When the earliest enabled interval automation falls due (Unix
// milliseconds, perhaps already past); none without one.
[[nodiscard]] Result<std::optional<std::int64_t>> next_interval_due(workflows::WorkflowStore& store);

// An automation a scheduler sweep offers to the queue.
struct Candidate {
  std::string id;
  std::string workspace;
};
// Queues one run of `trigger` for each candidate in turn, as queue_due
// does: refusals are skipped, one that cannot run as stored is paused.
[[nodiscard]] Result<DueRuns> queue_candidates(workflows::WorkflowStore& store, const std::vector<Candidate>& candidates,
                                               QueueTrigger trigger, std::int64_t now, std::string_view owner);
// Pauses (disables, version + 1) an automation found unusable at `version`
// because of `reason`; none when it changed meanwhile and was left alone.
[[nodiscard]] Result<std::optional<SkippedAutomation>> pause_unusable(workflows::WorkflowStore& store,
                                                                      std::string_view automation_id,
                                                                      std::int64_t version, Error reason);

// The owner's queued run ids, oldest first, at most 32.
[[nodiscard]] Result<std::vector<std::string>> pending(workflows::WorkflowStore& store, std::string_view owner);
// Any project's run by id, output included.
[[nodiscard]] Result<AutomationRun> worker_run(workflows::WorkflowStore& store, std::string_view run_id);
// A queued, uncancelled run becomes "running".
[[nodiscard]] Result<AutomationRun> start_automation_run(workflows::WorkflowStore& store, std::string_view run_id,
                                                        std::int64_t now);
// A queued run ends "cancelled"; a running one is asked to stop; a finished
// one stays as it is.
[[nodiscard]] Result<void> cancel_automation_run(workflows::WorkflowStore& store,
                                                 const std::filesystem::path& workspace, std::string_view run_id,
                                                 std::int64_t now);
// Stores the worker's record while the stored run is still active, keeping
// a cancellation asked for meanwhile (reflected in `run`); a finished run is
// left alone. A run ending "cancelled" with no cancellation asked for was
// stopped by its scheduler: it is stored "interrupted" and its automation
// paused, as recovery does.
[[nodiscard]] Result<void> record_automation_run(workflows::WorkflowStore& store, AutomationRun& run);
// An active run whose stored record does not read (one written by a newer
// build, say), set aside by recovery: its record kept as it is, its status
// column "unreadable", which no queue, recovery or listing selects, and its
// automation paused.
inline constexpr std::string_view kUnreadableStatus = "unreadable";
struct UnreadableRun {
  std::string run_id;
  std::string automation_id;
  Error reason;
};
// Every active run of another owner (every active run, with an empty owner)
// becomes "interrupted" and its automation is paused; those that do not
// read are set aside instead, and given back to be reported.
[[nodiscard]] Result<std::vector<UnreadableRun>> recover_automations(workflows::WorkflowStore& store, std::int64_t now,
                                                                     std::string_view owner);

}  // namespace corvandel::automations
