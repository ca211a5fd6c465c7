#include "core/automation/run_worker/progress.h"

#include <variant>

#include "core/agents/adapters/adapters.h"
#include "core/agents/adapters/install.h"
#include "core/automation/automations/records.h"
#include "core/automation/automations/store.h"
#include "core/base/util/sqlite.h"
#include "core/spend/cost_guard/cost_guard.h"
#include "core/spend/usage/usage.h"

namespace corvandel::automations::runner {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSpendInterval = 5s;
// Finding the agent's program must not hold up the output reading long.
constexpr auto kDetectCap = 2s;
// Automation runs have caps of their own, lower than a chat's.
constexpr cost_cap::CapConfig kAutomationCaps{15.0, 40.0};

// The guard's text when it paused the run or could not record its spend.
std::optional<std::string> guard_notice(const cost_guard::GuardOutcome& outcome) {
  if (const auto* paused = std::get_if<cost_guard::Paused>(&outcome)) return paused->message;
  if (const auto* degraded = std::get_if<cost_guard::Degraded>(&outcome)) return degraded->message;
  return std::nullopt;
}

}  // namespace

ProgressWatch::ProgressWatch(workflows::WorkflowStore& store, AutomationRun& run,
                             std::optional<model::AgentName> agent, std::filesystem::path folder)
    : store_(store), run_(run), agent_(agent), folder_(std::move(folder)) {}

ProgressHook ProgressWatch::hook() {
  return [this](std::string_view out, std::string_view err, pid_t pid) { return observe(out, err, pid); };
}

Result<Progress> ProgressWatch::observe(std::string_view out, std::string_view err, pid_t pid) {
  run_.stdout_text = scrub(out);
  run_.stderr_text = scrub(err);
  if (agent_) {
    const auto now = Clock::now();
    if (!last_spend_check_ || now - *last_spend_check_ >= kSpendInterval) {
      last_spend_check_ = now;
      check_spend(pid);
    }
  }
  auto cancelled = store_and_check_cancel();
  // Another process holding the store past the wait costs this refresh
  // only: the next one writes the output as it is by then, and the run
  // goes on.
  if (!cancelled && util::is_busy(cancelled.error())) return Progress::Continue;
  return TRY(std::move(cancelled)) ? Progress::Stop : Progress::Continue;
}

Result<bool> ProgressWatch::store_and_check_cancel() {
  TRY(record_automation_run(store_, run_));
  return TRY(worker_run(store_, run_.id)).cancel_requested;
}

// Each step that fails ends the check quietly until the next one.
void ProgressWatch::check_spend(pid_t pid) {
  auto install = adapters::install::detect_capped(*agent_, kDetectCap);
  if (!install) return;
  auto session = adapters::latest_session(*agent_, *install, folder_);
  if (!session) return;
  auto snapshot = usage::snapshot(*agent_, *install, *session);
  if (!snapshot) return;
  const auto outcome = cost_guard::guard(folder_, *snapshot, kAutomationCaps, static_cast<std::uint32_t>(pid));
  if (auto notice = guard_notice(outcome)) run_.stderr_text += "\n\ncorvandel: " + *notice;
}

}  // namespace corvandel::automations::runner
