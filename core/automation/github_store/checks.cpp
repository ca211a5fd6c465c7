// GitHub checks are not part of this build: the scheduler finds nothing due
// and nothing to queue, the desktop lists no poll state, and the poll worker
// role refuses to run.
#include "core/automation/github_store/github_store.h"
#include "core/work/workflows/rows.h"
#include "core/work/workflows/workflows.h"

namespace corvandel::automations::github_store {

Result<std::optional<PollJob>> due_github_poll(workflows::WorkflowStore&, std::int64_t) {
  return std::optional<PollJob>();
}

Result<std::optional<PollJob>> github_poll_job(workflows::WorkflowStore&, std::string_view) {
  return std::optional<PollJob>();
}

Result<bool> apply_github_poll(workflows::WorkflowStore&, const Automation&, const github_trigger::PollState&,
                               const github_trigger::PollBatch&, std::int64_t) {
  return false;
}

Result<void> fail_github_poll(workflows::WorkflowStore&, const Automation&, const github_trigger::PollState&,
                              const Error&, std::int64_t) {
  return {};
}

Result<std::vector<AutomationRun>> queue_github_pending(workflows::WorkflowStore&, std::int64_t, std::string_view) {
  return std::vector<AutomationRun>();
}

Result<std::vector<github_trigger::PollState>> github_poll_states(workflows::WorkflowStore&,
                                                                  const std::filesystem::path&) {
  return std::vector<github_trigger::PollState>();
}

Result<std::int64_t> github_poll_not_before(workflows::WorkflowStore& store) {
  auto stmt = TRY(store.connection().prepare("SELECT not_before FROM automation_github_runtime WHERE id=1"));
  if (TRY(stmt.step()) != util::StepResult::Row) return fail("Query returned no rows");
  return workflows::rows::integer(stmt, 0);
}

}  // namespace corvandel::automations::github_store
