#include <poll.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include "core/agents/runner/runner.h"
#include "core/automation/automations/records.h"
#include "core/automation/automations/store.h"
#include "core/automation/github_store/github_store.h"
#include "core/automation/service/service_internal.h"
#include "core/automation/service/workers.h"
#include "core/base/util/sqlite.h"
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
// asked for, else "failed", with `message`. A run already final stays, and
// so does one nobody cancelled while the scheduler stops: the recovery at
// its end records it interrupted.
Result<void> finish_unexpected(workflows::WorkflowStore& store, std::string_view run_id, std::string_view message,
                               bool stopping) {
  AutomationRun run = TRY(worker_run(store, run_id));
  if (!is_active(run.status) || (stopping && !run.cancel_requested)) return {};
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

// A commit writes its pages, which wakes an idle loop, before readers can
// see it: the writer still holds the write lock then, and taking it waits
// for the commit to end. Without this wait a "Run now" could be missed
// until the longest sleep had passed.
Result<void> wait_for_writer(workflows::WorkflowStore& store) {
  auto transaction = TRY(util::Transaction::begin(store.connection()));
  return transaction.commit();
}

// When the next interval run or GitHub check falls due (Unix
// milliseconds); the largest time with neither.
Result<std::int64_t> earliest_due(workflows::WorkflowStore& store) {
  const std::optional<std::int64_t> interval = TRY(next_interval_due(store));
  const std::optional<std::int64_t> check = TRY(github_store::next_github_check(store));
  return std::min(interval.value_or(INT64_MAX), check.value_or(INT64_MAX));
}

// Every way a commit reaches the database file or its journal, and the
// file being set aside or replaced.
constexpr std::uint32_t kStoreEvents = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// Rounded up, so that a wait never ends just before its time.
int wakeup_timeout(std::chrono::steady_clock::duration left) {
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

Result<util::UniqueFd> watch_store_folder(const std::filesystem::path& folder) {
  util::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch) return fail(Error::last_os().context("Could not start watching the task store"));
  if (::inotify_add_watch(watch.get(), folder.c_str(), kStoreEvents | IN_ONLYDIR) < 0) {
    return fail(Error::last_os().context("Could not watch " + folder.string()));
  }
  return watch;
}

Result<util::UniqueFd> wall_clock_timer() {
  util::UniqueFd timer(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!timer) return fail(Error::last_os().context("Could not make a timer"));
  return timer;
}

// What ends the loop's waits. A stop request always does. An idle loop
// also wakes when the store's database changes (inotify on the store
// folder) and when its next scheduled work falls due (a wall-clock timer,
// so that neither a suspend nor a clock change holds a due run back).
class LoopWakeups {
 public:
  // `stop_fd` is a wake descriptor (util::make_wake_fd) woken by every stop
  // request. Without inotify or a timer (a user out of inotify instances,
  // say) the idle loop looks at the store every tick, as a busy one does;
  // the reason goes to standard error once.
  static LoopWakeups open(const std::filesystem::path& store_directory, int stop_fd);

  // Until `until`, or a stop.
  void sleep_until(std::chrono::steady_clock::time_point until);
  // Until the store's database changes, `due` (Unix milliseconds) comes,
  // `longest` has passed, or a stop; at once when it cannot watch. True
  // when a change of the database ended it.
  bool idle(std::int64_t due, std::chrono::milliseconds longest);

 private:
  explicit LoopWakeups(int stop_fd) : stop_fd_(stop_fd) {}
  // Reads every waiting event: true when one concerns the database file or
  // some were lost. A watch that has ended is dropped.
  bool database_changed();
  // Disarmed by 0.
  bool arm_timer(std::int64_t due);

  int stop_fd_;
  util::UniqueFd watch_;
  util::UniqueFd timer_;
};

LoopWakeups LoopWakeups::open(const std::filesystem::path& store_directory, int stop_fd) {
  LoopWakeups wakeups(stop_fd);
  auto watch = watch_store_folder(store_directory);
  auto timer = wall_clock_timer();
  if (watch && timer) {
    wakeups.watch_ = std::move(*watch);
    wakeups.timer_ = std::move(*timer);
  } else {
    const Error& why = watch ? timer.error() : watch.error();
    std::fprintf(stderr, "corvandel scheduler: looking at the task store every tick: %s\n",
                 why.full_message().c_str());
  }
  return wakeups;
}

void LoopWakeups::sleep_until(std::chrono::steady_clock::time_point until) {
  pollfd stop{stop_fd_, POLLIN, 0};
  for (int timeout = wakeup_timeout(until - std::chrono::steady_clock::now()); timeout > 0;
       timeout = wakeup_timeout(until - std::chrono::steady_clock::now())) {
    if (::poll(&stop, 1, timeout) > 0) {
      util::clear_wake(stop_fd_);
      return;
    }
  }
}

bool LoopWakeups::idle(std::int64_t due, std::chrono::milliseconds longest) {
  const std::int64_t now = runner::now();
  if (!watch_ || due <= now) return false;
  // Beyond the longest sleep the poll's own time-out ends the wait.
  if (!arm_timer(due - now < longest.count() ? due : 0)) return false;
  const auto until = std::chrono::steady_clock::now() + longest;
  for (;;) {
    pollfd watched[] = {{stop_fd_, POLLIN, 0}, {watch_.get(), POLLIN, 0}, {timer_.get(), POLLIN, 0}};
    // A signal (EINTR) ends the sleep too: the loop looks again.
    if (::poll(watched, 3, wakeup_timeout(until - std::chrono::steady_clock::now())) <= 0) return false;
    if (watched[0].revents != 0) {
      util::clear_wake(stop_fd_);
      return false;
    }
    if (watched[2].revents != 0) return false;
    // Other files of the folder (the scheduler's log, say) change too.
    if (database_changed()) return true;
  }
}

bool LoopWakeups::arm_timer(std::int64_t due) {
  itimerspec at{};
  at.it_value.tv_sec = static_cast<time_t>(due / 1000);
  at.it_value.tv_nsec = static_cast<long>(due % 1000) * 1'000'000;
  // A clock set by hand or by NTP fires it early: the loop works out its
  // due time again.
  return ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &at, nullptr) == 0;
}

bool LoopWakeups::database_changed() {
  const std::string_view database = workflows::kDatabaseName;
  alignas(inotify_event) char buffer[4096];
  bool changed = false;
  for (;;) {
    const ssize_t size = ::read(watch_.get(), buffer, sizeof buffer);
    if (size < 0 && errno == EINTR) continue;
    if (size < 0 && errno == EAGAIN) return changed;
    if (size <= 0) {
      watch_.reset();
      return true;
    }
    for (ssize_t at = 0; at < size;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      if ((event.mask & IN_Q_OVERFLOW) != 0 || std::string_view(name, ::strnlen(name, event.len)).starts_with(database)) {
        changed = true;
      }
      // The folder is gone: no event will come again, so the loop goes back
      // to looking every tick.
      if ((event.mask & IN_IGNORED) != 0) {
        watch_.reset();
        return true;
      }
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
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
        state_(state), wakeups_(LoopWakeups::open(store_directory_, state.stop_wake.get())) {}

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
      wait_for_work(stopping);
    }
  }

  // Ends every worker and leaves nothing of this owner active in the store.
  // The first error in order: `outcome`, then the store's own.
  Result<void> finish(Result<void> outcome) {
    auto released = store_.deactivate_scheduler(owner());
    // Every worker sees end of file at once, before any is waited for.
    for (auto& [key, worker] : conversations_) worker.close_lease();
    for (auto& [id, worker] : automations_) worker.close_lease();
    for (Active& worker : finishing_) worker.close_lease();
    if (poll_) poll_->worker.close_lease();
    for (auto& [id, worker] : automations_) {
      stop_worker(worker);
      (void)finish_unexpected(store_, id, kWorkerStopped, true);
    }
    automations_.clear();
    for (Active& worker : finishing_) stop_worker(worker);
    finishing_.clear();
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
  bool idle() const { return conversations_.empty() && automations_.empty() && finishing_.empty() && !poll_; }

  Result<void> recover() {
    report_unreadable(TRY(recover_automations(store_, runner::now(), owner())));
    return conversations::recover_conversations(store_);
  }

  static void log_retry(const Error& error) {
    std::fprintf(stderr, "corvandel scheduler: the task store failed for now, trying again: %s\n",
                 error.full_message().c_str());
  }

  // A pause that a stop cuts short.
  void pause(std::chrono::milliseconds length) {
    if (!state_.stop.load(std::memory_order_acquire)) wakeups_.sleep_until(Clock::now() + length);
  }

  // The tick's pause, which a stop cuts short. Idle, the loop then sleeps
  // on until the store changes or its next scheduled work falls due; with
  // workers it looks every tick, as only a look tells that one has ended.
  void wait_for_work(bool stopping) {
    wakeups_.sleep_until(Clock::now() + kTickPause);
    if (stopping || !idle() || state_.stop.load(std::memory_order_acquire)) return;
    store_changed_ = wakeups_.idle(next_due_, state_.timing.longest_sleep);
  }

  Result<void> tick(bool stopping) {
    if (stopping) TRY(store_.deactivate_scheduler(owner()));
    if (store_changed_) TRY(wait_for_writer(store_));
    store_changed_ = false;
    TRY(supervise_conversations(stopping));
    TRY(supervise_poll(stopping));
    TRY(supervise_automations(stopping));
    TRY(supervise_finishing(stopping));
    if (!stopping) {
      TRY(start_conversations());
      TRY(start_poll());
      report_paused(TRY(queue_due(store_, runner::now(), owner())).paused);
      report_paused(TRY(github_store::queue_github_pending(store_, runner::now(), owner())).paused);
      TRY(start_automations());
      if (idle()) next_due_ = TRY(earliest_due(store_));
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

  // A worker whose run is recorded as ended goes on only to post the run's
  // summary: it leaves its slot for the next run.
  Result<void> supervise_automations(bool stopping) {
    for (auto entry = automations_.begin(); entry != automations_.end();) {
      auto& [id, worker] = *entry;
      std::optional<AutomationRun> run;
      if (!stopping) run = TRY(worker_run(store_, id));
      if (stopping || run->cancel_requested) worker.close_lease();
      const WorkerState state = TRY(supervise(worker));
      if (state == WorkerState::Running) {
        if (!run || is_active(run->status)) {
          ++entry;
          continue;
        }
        finishing_.push_back(std::move(worker));
      } else {
        TRY(finish_unexpected(store_, id, state == WorkerState::Exited ? kWorkerExited : kWorkerKilled, stopping));
      }
      entry = automations_.erase(entry);
    }
    return {};
  }

  Result<void> supervise_finishing(bool stopping) {
    for (auto worker = finishing_.begin(); worker != finishing_.end();) {
      if (stopping) worker->close_lease();
      if (TRY(supervise(*worker)) == WorkerState::Running) {
        ++worker;
      } else {
        worker = finishing_.erase(worker);
      }
    }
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
        TRY(finish_unexpected(store_, id, worker.error().message(), false));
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
  // Workers of runs already recorded as ended, still posting their summary.
  std::vector<Active> finishing_;
  std::optional<PollActive> poll_;
  LoopWakeups wakeups_;
  // Unix milliseconds; set by each tick that leaves the loop idle.
  std::int64_t next_due_ = 0;
  // A change of the database woke the idle loop; the next tick waits for
  // its commit first.
  bool store_changed_ = false;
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
