/*
 * Answers the window commands that depend on the background scheduler: the snapshot of a project's
 * automations, the manual run, and starting and stopping the scheduler. The snapshot and the
 * manual run first read the status from the desktop's shared scheduler handle, then open the
 * window's project store and work inside it. Start and stop need no project and instead build a
 * short-lived handle on the blocking pool. Results leave as JSON, and a step that fails ends the
 * command with its error as the Failure.
 */
#include <filesystem>
#include <string>
#include <utility>

#include "core/agents/runner/runner.h"
#include "core/automation/background/background.h"
#include "core/automation/automations/records.h"
#include "core/automation/automations/store.h"
#include "core/automation/github_store/github_store.h"
#include "src/automations/commands_internal.h"
#include "src/automations/review.h"
#include "src/shell/command_args.h"
#include "src/state/desktop_state.h"
#include "src/state/executable.h"
#include "src/workflows/project_store.h"

namespace corvandel::desktop_automations {

namespace fs = std::filesystem;
using automations::background::BackgroundScheduler;
using automations::service::SchedulerStatus;
using desktop_workflows::outermost;
using shell::Failure;
using shell::Outcome;
using state::DesktopState;
using workflows::WorkflowStore;

namespace {

// The answer when the token does not fit the project, id and version of the call.
constexpr std::string_view kRunNotReviewed = "Review this run before starting it";
// The answer when the token fits the call but the stored automation has since moved to another
// version.
constexpr std::string_view kChangedSinceReview = "Automation changed; review it again";

nlohmann::ordered_json status_json(const SchedulerStatus& status) {
  return automations::service::scheduler_status_json(status);
}

// The part of a watch's poll state the window shows.
nlohmann::ordered_json watch_json(const automations::github_trigger::PollState& state) {
  // A missing check time or error is written as null and not left out, so the page finds the same
  // five keys for each watch.
  nlohmann::ordered_json out;
  out["automationId"] = state.automation_id;
  out["activatedAt"] = state.activated_at;
  out["lastCheckedAt"] = state.last_checked_at ? nlohmann::ordered_json(*state.last_checked_at) : nullptr;
  out["error"] = state.error ? nlohmann::ordered_json(*state.error) : nullptr;
  out["pending"] = state.pending;
  return out;
}

// Turns a whole read into a JSON array through the given writer, or into a Failure if the read
// failed. The list starts as an explicit array, because a default JSON value is null and an empty
// collection would otherwise reach the page as null instead of [].
template <class Items, class Write>
Outcome<nlohmann::ordered_json> list_json(Result<Items> items, Write write) {
  auto read = outermost(std::move(items));
  if (!read) return Failure(std::move(read).error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& item : *read) list.push_back(write(item));
  return list;
}

// to_json is called unqualified so that the overload is found in the record's own namespace; one
// function thereby serves automations and runs alike.
nlohmann::ordered_json record_json(const auto& record) {
  nlohmann::ordered_json out;
  to_json(out, record);
  return out;
}

// One failed read fails the whole snapshot, so the page never mistakes a partial answer for a
// project without runs or watches. The status is passed in ready-made and may be a moment older
// than the lists beside it.
Outcome<nlohmann::ordered_json> snapshot(WorkflowStore& store, const fs::path& project,
                                         const SchedulerStatus& status) {
  auto listed = list_json(automations::automations(store, project), [](const auto& a) { return record_json(a); });
  if (!listed) return listed;
  auto runs = list_json(automations::automation_runs(store, project), [](const auto& r) { return record_json(r); });
  if (!runs) return runs;
  auto watches = list_json(automations::github_store::github_poll_states(store, project), watch_json);
  if (!watches) return watches;
  // Asked of the store without a project, unlike the three lists above.
  auto not_before = outermost(automations::github_store::github_poll_not_before(store));
  if (!not_before) return Failure(std::move(not_before).error());
  nlohmann::ordered_json out;
  out["automations"] = std::move(*listed);
  out["runs"] = std::move(*runs);
  out["scheduler"] = status_json(status);
  out["watches"] = std::move(*watches);
  out["github_not_before"] = *not_before;
  return out;
}

// The checks run from cheap to costly, and nothing is queued until all have passed: the token, the
// stored version, then the agent. If version 4 was reviewed and 5 is now stored, a call for 4
// passes the token check and fails the version check, while a call for 5 with the old token fails
// at once.
Outcome<nlohmann::ordered_json> run_now(WorkflowStore& store, const fs::path& project, const std::string& id,
                                        std::int64_t version, const std::string& review_token,
                                        const std::string& owner) {
  // The expected token is computed from the calling window's project, so a token from the review
  // of another project does not fit.
  if (!same_token(run_token(project, id, version), review_token)) return Failure(std::string(kRunNotReviewed));
  auto stored = outermost(automations::automation(store, project, id));
  if (!stored) return Failure(std::move(stored).error());
  // The token proves which version was reviewed, not that it is still the stored one, so the store
  // has to be asked as well.
  if (stored->version != version) return Failure(std::string(kChangedSinceReview));
  // A paused automation may be run by hand, but only by an agent that can.
  auto capability = outermost(provider_capability(store, project, stored->config));
  if (!capability) return Failure(std::move(capability).error());
  // Two layers: the outcome above says whether the check could be made, and the optional inside is
  // empty for a command, which has no agent to check and goes straight to the queue.
  if (*capability) {
    if (auto ready = outermost(capability->value().require()); !ready) return Failure(std::move(ready).error());
  }
  auto queued = outermost(automations::queue_automation(store, project, id, version, automations::runner::now(), owner));
  if (!queued) return Failure(std::move(queued).error());
  return record_json(*queued);
}

// A handle of its own for each call, with no start failure remembered.
template <class Use>
Outcome<nlohmann::ordered_json> with_fresh_handle(shell::App& app, const DesktopState& desktop, Use use) {
  // The folder is copied into the work, but use is held by reference, so the work must have ended
  // before this function returns. Making it outlive the call would leave that reference dangling.
  return terminals::on_blocking_pool(app, [folder = desktop.workflow_dir, &use]() -> Outcome<nlohmann::ordered_json> {
    auto executable = state::current_executable();
    if (!executable) return Failure(executable.error().message());
    // The handle is gone when the call ends, so use has to return finished JSON and nothing that
    // points into the handle.
    BackgroundScheduler handle(folder, *executable);
    return use(handle);
  });
}

}  // namespace

// In each registration the order of the shell::params entries must match the lambda's parameters,
// and the quoted names are the ones the page sends, so renaming one breaks its caller.
void register_scheduler_commands(shell::CommandTable& table) {
  using shell::StateRef;
  using shell::WindowPtr;
  using desktop_workflows::with_store;
  shell::add_async(table, "automation_snapshot",
                   shell::params(shell::app(), shell::calling_window(), shell::state<DesktopState>()),
                   [](shell::App& app, const WindowPtr& window, const StateRef<DesktopState>& desktop) {
                     // Read once, before the store is opened, and then written into the snapshot
                     // as it stands.
                     const SchedulerStatus status = desktop->scheduler.status();
                     return with_store(app, *window, desktop, [&](WorkflowStore& store, const fs::path& project) {
                       return snapshot(store, project, status);
                     });
                   });
  shell::add_async(table, "run_automation",
                   shell::params(shell::app(), shell::calling_window(), shell::state<DesktopState>(),
                                 shell::arg<std::string>("id"), shell::arg<std::int64_t>("version"),
                                 shell::arg<std::string>("reviewToken")),
                   [](shell::App& app, const WindowPtr& window, const StateRef<DesktopState>& desktop,
                      const std::string& id, std::int64_t version,
                      const std::string& token) -> Outcome<nlohmann::ordered_json> {
                     // The run belongs to the scheduler that runs now.
                     const SchedulerStatus status = desktop->scheduler.status();
                     // Without a running scheduler there is no owner to queue the run for, so the
                     // command stops before it opens the store and hands the status message to the
                     // user.
                     if (!status.running) return Failure(status.message);
                     return with_store(app, *window, desktop, [&](WorkflowStore& store, const fs::path& project) {
                       // The owner comes from the same status that was found running. A second
                       // query could name a different scheduler from the one just checked.
                       return run_now(store, project, id, version, token, status.owner);
                     });
                   });
  shell::add_async(table, "automation_scheduler_start",
                   shell::params(shell::app(), shell::state<DesktopState>()),
                   [](shell::App& app, const StateRef<DesktopState>& desktop) {
                     return with_fresh_handle(app, desktop, [](BackgroundScheduler& handle) -> Outcome<nlohmann::ordered_json> {
                       // The answer is the status that ensure_running itself returns; no second
                       // query is made.
                       auto status = outermost(handle.ensure_running());
                       if (!status) return Failure(std::move(status).error());
                       return status_json(*status);
                     });
                   });
  shell::add_async(table, "automation_scheduler_stop",
                   shell::params(shell::app(), shell::state<DesktopState>(), shell::arg<std::string>("owner")),
                   [](shell::App& app, const StateRef<DesktopState>& desktop, const std::string& owner) {
                     return with_fresh_handle(app, desktop, [&](BackgroundScheduler& handle) -> Outcome<nlohmann::ordered_json> {
                       // The owner is the page's argument and is not looked up here: a fresh
                       // lookup would name whichever scheduler runs now, even if the user meant to
                       // stop an earlier one.
                       if (auto stopped = outermost(handle.stop_expected(owner)); !stopped) {
                         return Failure(std::move(stopped).error());
                       }
                       // Asked again after the stop, so that the page gets the state the stop left
                       // behind.
                       return status_json(handle.status());
                     });
                   });
}

}  // namespace corvandel::desktop_automations
