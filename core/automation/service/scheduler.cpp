#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <thread>
#include <utility>

#include "core/agents/runner/runner.h"
#include "core/automation/automations/records.h"
#include "core/automation/automations/store.h"
#include "core/automation/github_store/github_store.h"
#include "core/automation/service/service_internal.h"
#include "core/automation/service/workers.h"
#include "core/work/automations/service.h"
#include "core/work/conversations/conversations.h"
#include "core/work/workflows/workflows.h"

namespace corvandel::automations::service {

namespace {

using namespace std::chrono_literals;

constexpr auto kTickPause = 200ms;
constexpr auto kPollLimit = 90s;
constexpr std::size_t kConversationSlots = 2;
constexpr std::size_t kAutomationSlots = 2;

constexpr std::string_view kClaimOwner =
    "INSERT INTO workflow_scheduler(id,owner) VALUES(1,?1)\n"
    "             ON CONFLICT(id) DO UPDATE SET owner=excluded.owner";

constexpr std::string_view kConversationEnded =
    "Conversation worker stopped before recording its result; inspect the retained worktree";
constexpr std::string_view kConversationStopped = "Corvandel stopped the conversation worker";
constexpr std::string_view kWorkerExited = "The automation worker exited before recording a result";
constexpr std::string_view kWorkerKilled = "Worker did not finish cancellation in time; inspect the retained worktree";
constexpr std::string_view kWorkerStopped = "Corvandel stopped the automation worker";
constexpr std::string_view kPollEnded = "GitHub polling helper stopped before finishing its check";
constexpr std::string_view kPollKilled = "GitHub polling helper exceeded its shutdown limit";

Result<void> claim_owner(workflows::WorkflowStore& store, std::string_view owner) {
  auto statement = TRY(store.connection().prepare(kClaimOwner));
  TRY(statement.bind_text(1, owner));
  return statement.run();
}

// Closes a run its worker did not finish: "cancelled" when cancelling was
// asked for, else "failed", with `message`. A run already final stays.
Result<void> finish_unexpected(workflows::WorkflowStore& store, std::string_view run_id, std::string_view message) {
  AutomationRun run = TRY(worker_run(store, run_id));
  if (!is_active(run.status)) return {};
  run.status = run.cancel_requested ? RunStatus::Cancelled : RunStatus::Failed;
  run.finished_at = runner::now();
  run.error = std::string(message);
  return record_automation_run(store, run);
}

// A due automation or watch that cannot run as stored was paused by the
// store; the user learns why from the scheduler's standard error.
void report_paused(const std::vector<SkippedAutomation>& paused) {
  for (const SkippedAutomation& skipped : paused) {
    std::fprintf(stderr, "corvandel scheduler: %s\n", skipped.reason.full_message().c_str());
  }
}

// Recovery sets each such run aside once; this is its one report.
void report_unreadable(const std::vector<UnreadableRun>& runs) {
  for (const UnreadableRun& run : runs) {
    std::fprintf(stderr,
                 "corvandel scheduler: automation run %s could not be read (%s); it was set aside, kept as stored, "
                 "and automation %s paused for review\n",
                 run.run_id.c_str(), run.reason.full_message().c_str(), run.automation_id.c_str());
  }
}

using ConversationKey = std::pair<std::string, std::int64_t>;

// The GitHub check in progress and what it was started for.
struct PollActive {
  github_store::PollJob job;
  Active worker;
  Clock::time_point started;
};

// The loop's bookkeeping: every worker it started, owned by the loop thread
// alone.
class Loop {
 public:
  Loop(workflows::WorkflowStore& store, std::string store_directory, std::filesystem::path executable,
       AutomationService::State& state)
      : store_(store), store_directory_(std::move(store_directory)), executable_(std::move(executable)),
        state_(state) {}

  // Recovers what earlier schedulers left and reports running; a passing
  // store error is tried again after a pause, as in a tick.
  Result<void> start_up() {
    util::Backoff retry(state_.timing.first_retry, state_.timing.longest_retry);
    for (auto recovered = recover(); !recovered; recovered = recover()) {
      if (state_.stop.load(std::memory_order_acquire) || !util::is_passing(recovered.error())) return recovered;
      log_retry(recovered.error());
      pause(retry.next());
    }
    set_status(state_, true, kRunningMessage);
    return {};
  }

  // Ticks until a stop has let every worker end. A tick that a passing
  // store error failed is tried again after a pause, and the workers run
  // on meanwhile; once stopping, the end sequence takes over instead.
  Result<void> run() {
    util::Backoff retry(state_.timing.first_retry, state_.timing.longest_retry);
    bool retrying = false;
    for (;;) {
      const bool stopping = state_.stop.load(std::memory_order_acquire);
      auto ticked = tick(stopping);
      if (!ticked) {
        if (stopping || !util::is_passing(ticked.error())) return ticked;
        log_retry(ticked.error());
        set_status(state_, true, std::string(kRetryingPrefix) + ticked.error().message());
        retrying = true;
        pause(retry.next());
        continue;
      }
      if (retrying) {
        retrying = false;
        retry.reset();
        set_status(state_, true, kRunningMessage);
      }
      if (stopping && idle()) return {};
      std::this_thread::sleep_for(kTickPause);
    }
  }

  // Ends every worker and leaves nothing of this owner active in the store.
  // The first error in order: `outcome`, then the store's own.
  Result<void> finish(Result<void> outcome) {
    auto released = store_.deactivate_scheduler(owner());
    // Every worker sees end of file at once, before any is waited for.
    for (auto& [key, worker] : conversations_) worker.close_lease();
    for (auto& [id, worker] : automations_) worker.close_lease();
    if (poll_) poll_->worker.close_lease();
    for (auto& [id, worker] : automations_) {
      stop_worker(worker);
      (void)finish_unexpected(store_, id, kWorkerStopped);
    }
    automations_.clear();
    for (auto& [key, worker] : conversations_) {
      stop_worker(worker);
      (void)conversations::interrupt_conversation(store_, key.first, key.second, kConversationStopped);
    }
    conversations_.clear();
    if (poll_) stop_worker(poll_->worker);
    poll_.reset();
    // With no owner, every run still active, of any owner, is interrupted.
    Result<void> recovered_runs;
    if (auto recovered = recover_automations(store_, runner::now(), ""); recovered) {
      report_unreadable(*recovered);
    } else {
      recovered_runs = fail(std::move(recovered).error());
    }
    auto recovered_conversations = conversations::recover_conversations(store_);
    set_status(state_, false, kStoppedMessage);
    for (Result<void>* result : {&outcome, &released, &recovered_runs, &recovered_conversations}) {
      if (!*result) return std::move(*result);
    }
    return {};
  }

 private:
  const std::string& owner() const { return state_.owner; }
  bool idle() const { return conversations_.empty() && automations_.empty() && !poll_; }

  Result<void> recover() {
    report_unreadable(TRY(recover_automations(store_, runner::now(), owner())));
    return conversations::recover_conversations(store_);
  }

  static void log_retry(const Error& error) {
    std::fprintf(stderr, "corvandel scheduler: the task store failed for now, trying again: %s\n",
                 error.full_message().c_str());
  }

  // A pause that a stop cuts short.
  void pause(std::chrono::milliseconds length) const {
    const auto until = Clock::now() + length;
    while (!state_.stop.load(std::memory_order_acquire) && Clock::now() < until) {
      std::this_thread::sleep_for(std::min<Clock::duration>(kTickPause, until - Clock::now()));
    }
  }

  Result<void> tick(bool stopping) {
    if (stopping) TRY(store_.deactivate_scheduler(owner()));
    TRY(supervise_conversations(stopping));
    TRY(supervise_poll(stopping));
    TRY(supervise_automations(stopping));
    if (!stopping) {
      TRY(start_conversations());
      TRY(start_poll());
      report_paused(TRY(queue_due(store_, runner::now(), owner())).paused);
      report_paused(TRY(github_store::queue_github_pending(store_, runner::now(), owner())).paused);
      TRY(start_automations());
    }
    return {};
  }

  Result<void> supervise_conversations(bool stopping) {
    std::vector<ConversationKey> ended;
    for (auto& [key, worker] : conversations_) {
      bool cancelled = !stopping && TRY(conversations::conversation_cancelled(store_, key.first, key.second));
      if (stopping || cancelled) worker.close_lease();
      if (TRY(supervise(worker)) == WorkerState::Running) continue;
      TRY(conversations::interrupt_conversation(store_, key.first, key.second, kConversationEnded));
      ended.push_back(key);
    }
    for (const ConversationKey& key : ended) conversations_.erase(key);
    return {};
  }

  bool conversation_running(const std::string& id) const {
    auto found = conversations_.lower_bound(ConversationKey{id, INT64_MIN});
    return found != conversations_.end() && found->first.first == id;
  }

  Result<void> start_conversations() {
    for (const conversations::QueuedTurn& queued : TRY(conversations::pending_conversations(store_, owner()))) {
      if (conversations_.size() >= kConversationSlots) break;
      if (conversation_running(queued.id)) continue;
      auto worker = spawn_worker(executable_,
                                 {"--corvandel-conversation-worker", store_directory_, queued.id,
                                  std::to_string(queued.turn)},
                                 kConversationWorker);
      if (!worker) {
        TRY(conversations::interrupt_conversation(store_, queued.id, queued.turn, worker.error().message()));
        continue;
      }
      conversations_.emplace(ConversationKey{queued.id, queued.turn}, std::move(*worker));
    }
    return {};
  }

  // Still current: the same automation version, still enabled, and the same
  // watch generation.
  static bool same_check(const std::optional<github_store::PollJob>& now, const github_store::PollJob& started) {
    return now && now->automation.version == started.automation.version && now->automation.config.enabled &&
           now->state.generation == started.state.generation;
  }

  Result<void> supervise_poll(bool stopping) {
    if (!poll_) return {};
    auto current = TRY(github_store::github_poll_job(store_, poll_->job.automation.id));
    const bool in_time = Clock::now() - poll_->started <= kPollLimit;
    if (stopping || !same_check(current, poll_->job) || !in_time) poll_->worker.close_lease();
    auto exited = TRY(poll_->worker.child.try_wait());
    if (!exited) {
      if (!poll_->worker.overdue()) return {};
      stop_worker(poll_->worker);
      if (!stopping) TRY(fail_poll(Error::msg(std::string(kPollKilled))));
      poll_.reset();
      return {};
    }
    const bool clean = WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0 && in_time;
    if (!stopping && !clean) TRY(fail_poll(Error::msg(std::string(kPollEnded))));
    poll_.reset();
    return {};
  }

  Result<void> fail_poll(const Error& error) {
    return github_store::fail_github_poll(store_, poll_->job.automation, poll_->job.state, error, runner::now());
  }

  Result<void> supervise_automations(bool stopping) {
    std::vector<std::string> ended;
    for (auto& [id, worker] : automations_) {
      const bool cancelled = !stopping && TRY(worker_run(store_, id)).cancel_requested;
      if (stopping || cancelled) worker.close_lease();
      const WorkerState state = TRY(supervise(worker));
      if (state == WorkerState::Running) continue;
      TRY(finish_unexpected(store_, id, state == WorkerState::Exited ? kWorkerExited : kWorkerKilled));
      ended.push_back(id);
    }
    for (const std::string& id : ended) automations_.erase(id);
    return {};
  }

  Result<void> start_poll() {
    if (poll_) return {};
    github_store::DuePoll due = TRY(github_store::due_github_poll(store_, runner::now()));
    report_paused(due.paused);
    if (!due.job) return {};
    const github_store::PollJob& job = *due.job;
    auto worker = spawn_worker(executable_,
                               {"--corvandel-github-poll", store_directory_, job.automation.id,
                                std::to_string(job.automation.version), job.state.generation},
                               kPollWorker);
    if (!worker) {
      return github_store::fail_github_poll(store_, job.automation, job.state, worker.error(), runner::now());
    }
    poll_ = PollActive{std::move(*due.job), std::move(*worker), Clock::now()};
    return {};
  }

  Result<void> start_automations() {
    for (const std::string& id : TRY(pending(store_, owner()))) {
      if (automations_.size() >= kAutomationSlots) break;
      // A started run stays queued until its worker marks it running.
      if (automations_.contains(id)) continue;
      auto worker = spawn_worker(executable_, {"--corvandel-automation-worker", store_directory_, id},
                                 kAutomationWorker);
      if (!worker) {
        TRY(finish_unexpected(store_, id, worker.error().message()));
        continue;
      }
      automations_.emplace(id, std::move(*worker));
    }
    return {};
  }

  workflows::WorkflowStore& store_;
  // As given on the workers' command lines.
  std::string store_directory_;
  std::filesystem::path executable_;
  AutomationService::State& state_;
  std::map<ConversationKey, Active> conversations_;
  std::map<std::string, Active> automations_;
  std::optional<PollActive> poll_;
};

}  // namespace

Result<void> scheduler(const std::filesystem::path& store_directory, const std::filesystem::path& executable,
                       AutomationService::State& state) {
  auto store = TRY(workflows::WorkflowStore::open(store_directory));
  TRY(store.connection().set_busy_timeout(state.timing.store_wait));
  auto runner_lock = TRY(lock(store_directory));
  TRY(claim_owner(store, state.owner));
  Loop loop(store, store_directory.string(), executable, state);
  Result<void> outcome = loop.start_up();
  if (outcome) outcome = loop.run();
  return loop.finish(std::move(outcome));
}

}  // namespace corvandel::automations::service
