// The stored side of GitHub watches: each watch's poll state and its
// waiting events, as the automation store needs them when it saves an
// automation and when it queues a run for an event; and the calls through
// which the scheduler, the desktop and the poll worker role reach GitHub
// checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/automation/automations/records.h"
#include "core/automation/github_trigger/github_trigger.h"
#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"

namespace corvandel::workflows {
class WorkflowStore;
}

namespace corvandel::automations::github_trigger {
struct PollBatch;
}

namespace corvandel::automations::github_store {

// The automation's poll state; none when it has none. A record that does
// not read is a row error.
[[nodiscard]] Result<std::optional<github_trigger::PollState>> state(util::Database& db,
                                                                     std::string_view automation_id);
[[nodiscard]] Result<void> write_state(util::Database& db, const github_trigger::PollState& state);

// Keeps the poll state in step with a saved automation, inside the saver's
// transaction: `reset` (or an interval trigger) drops it; an enabled watch
// without one gets a fresh generation; an enabled watch's failures and
// error are cleared.
[[nodiscard]] Result<void> sync_watch(util::Database& db, const Automation& automation, bool reset,
                                      std::int64_t now);

// The oldest event of the current watch generation that no run has taken.
struct WaitingEvent {
  // The event row's id.
  std::string id;
  github_trigger::GithubEvent event;
};
[[nodiscard]] Result<std::optional<WaitingEvent>> next_event(util::Database& db, std::string_view automation_id);

// ---- GitHub checks ----
// This build performs no GitHub checks: nothing is ever due, there is no job
// to supervise, no event is queued and no poll state is listed.

struct PollJob {
  Automation automation;
  github_trigger::PollState state;
};
[[nodiscard]] Result<std::optional<PollJob>> due_github_poll(workflows::WorkflowStore& store, std::int64_t now);
[[nodiscard]] Result<std::optional<PollJob>> github_poll_job(workflows::WorkflowStore& store,
                                                             std::string_view automation_id);
// Records a successful check started from `started`; false when the result
// is stale and was dropped.
[[nodiscard]] Result<bool> apply_github_poll(workflows::WorkflowStore& store, const Automation& automation,
                                             const github_trigger::PollState& started,
                                             const github_trigger::PollBatch& batch, std::int64_t now);
[[nodiscard]] Result<void> fail_github_poll(workflows::WorkflowStore& store, const Automation& automation,
                                            const github_trigger::PollState& started, const Error& error,
                                            std::int64_t now);
[[nodiscard]] Result<std::vector<AutomationRun>> queue_github_pending(workflows::WorkflowStore& store,
                                                                      std::int64_t now, std::string_view owner);
[[nodiscard]] Result<std::vector<github_trigger::PollState>> github_poll_states(
    workflows::WorkflowStore& store, const std::filesystem::path& workspace);
// The store-wide time before which no check may start (0: none).
[[nodiscard]] Result<std::int64_t> github_poll_not_before(workflows::WorkflowStore& store);

}  // namespace corvandel::automations::github_store
