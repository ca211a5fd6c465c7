// The poll worker process: one check of one watch, recorded only while the
// job it was started for still holds and nobody cancelled it.
#include "core/agents/runner/runner.h"
#include "core/automation/github_store/github_store.h"
#include "core/automation/github_trigger/poll.h"
#include "core/work/workflows/workflows.h"
#include "core/workspace/github/github.h"

namespace corvandel::automations::github_trigger {

namespace {

// The scheduler started the worker for this version, generation and due
// time; anything changed since leaves the watch alone.
bool still_due(const github_store::PollJob& job, std::int64_t version, std::string_view generation) {
  const Automation& automation = job.automation;
  return automation.version == version && automation.config.enabled && job.state.generation == generation &&
         automation.next_run_at <= runner::now() && automation.config.trigger.watch() != nullptr;
}

Result<PollBatch> check(const github_store::PollJob& job, const std::atomic<bool>& cancel) {
  const GithubWatch& watch = *job.automation.config.trigger.watch();
  const github::GithubClient client = TRY(github::GithubClient::for_project(job.automation.workspace, watch.remote));
  return poll_items(client, watch, job.state, cancel);
}

}  // namespace

Result<void> worker_main(const std::filesystem::path& store_directory, std::string_view automation_id,
                         std::int64_t version, std::string_view generation) {
  const runner::CancellationLease lease = TRY(runner::cancellation_lease());
  workflows::WorkflowStore store = TRY(workflows::WorkflowStore::open(store_directory));
  const std::optional<github_store::PollJob> job = TRY(github_store::github_poll_job(store, automation_id));
  if (!job || !still_due(*job, version, generation)) return {};
  Result<PollBatch> batch = check(*job, lease.flag());
  if (lease.cancelled()) return {};
  if (!batch) return github_store::fail_github_poll(store, job->automation, job->state, batch.error(), runner::now());
  TRY(github_store::apply_github_poll(store, job->automation, job->state, *batch, runner::now()));
  return {};
}

}  // namespace corvandel::automations::github_trigger
