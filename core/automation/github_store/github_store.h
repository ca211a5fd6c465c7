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
#include "core/automation/automations/store.h"
#include "core/automation/github_trigger/github_trigger.h"
#include "core/base/util/error.h"
#include "core/base/util/sqlite.h"

namespace corvandel::workflows {
class WorkflowStore;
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
// The store's side of checking watches: which watch is due, recording a
// check's result or failure with its back-off, turning waiting events into
// runs, and what the window shows. Every write runs under "BEGIN IMMEDIATE"
// and records a check only while the automation's version and the watch's
// generation still match those it started with.

// The sentence stored in place of an error while the event queue is full.
inline constexpr std::string_view kEventsWaiting =
    "100 GitHub events are waiting. Further updates remain at the current cursor until pending runs drain.";
// Appended to a failed check's message.
inline constexpr std::string_view kWillRetry = " Will retry with backoff.";
inline constexpr std::string_view kWatchPaused =
    " Watch paused. Resolve the error, then reload and enable it to retry.";

struct PollJob {
  Automation automation;
  github_trigger::PollState state;
};
struct DuePoll {
  // The most overdue watch, when GitHub may be asked now.
  std::optional<PollJob> job;
  // Due watches that cannot be checked as stored (no poll state, or a
  // definition or poll state that does not read): paused, with the reason.
  std::vector<SkippedAutomation> paused;
};
[[nodiscard]] Result<DuePoll> due_github_poll(workflows::WorkflowStore& store, std::int64_t now);
// When the next check may start (Unix milliseconds, perhaps already past):
// the earliest due watch's time, held back to the store-wide time before
// which no check starts; none without an enabled watch.
[[nodiscard]] Result<std::optional<std::int64_t>> next_github_check(workflows::WorkflowStore& store);
// The live automation with its poll state; none without either.
[[nodiscard]] Result<std::optional<PollJob>> github_poll_job(workflows::WorkflowStore& store,
                                                             std::string_view automation_id);
// Records a successful check started from `started`; false when the result
// is stale and was dropped.
[[nodiscard]] Result<bool> apply_github_poll(workflows::WorkflowStore& store, const Automation& automation,
                                             const github_trigger::PollState& started,
                                             const github_trigger::PollBatch& batch, std::int64_t now);
// Records a failed check: back-off, or a pause at the fifth failure in a
// row or a permanent one. A rate-limited PollError in `error` holds every
// watch back, even when the rest is stale.
[[nodiscard]] Result<void> fail_github_poll(workflows::WorkflowStore& store, const Automation& automation,
                                            const github_trigger::PollState& started, const Error& error,
                                            std::int64_t now);
// Queues a run for the oldest waiting event of at most two idle watches,
// earliest next check first. Refusals are skipped; a watch whose stored
// records do not read is paused.
[[nodiscard]] Result<DueRuns> queue_github_pending(workflows::WorkflowStore& store, std::int64_t now,
                                                   std::string_view owner);
// The project's poll states, each with its live count of waiting events.
[[nodiscard]] Result<std::vector<github_trigger::PollState>> github_poll_states(
    workflows::WorkflowStore& store, const std::filesystem::path& workspace);
// The store-wide time before which no check may start (0: none).
[[nodiscard]] Result<std::int64_t> github_poll_not_before(workflows::WorkflowStore& store);

}  // namespace corvandel::automations::github_store
