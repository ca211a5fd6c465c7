#include <map>
#include <thread>
#include <utility>

#include "core/agents/runner/runner.h"
#include "core/automation/service/service_internal.h"
#include "core/automation/service/workers.h"
#include "core/work/automations/service.h"
#include "core/work/conversations/conversations.h"
#include "core/work/workflows/workflows.h"

namespace corvandel::automations::service {

namespace {

using namespace std::chrono_literals;

constexpr auto kTickPause = 200ms;
constexpr std::size_t kConversationSlots = 2;

constexpr std::string_view kClaimOwner =
    "INSERT INTO workflow_scheduler(id,owner) VALUES(1,?1)\n"
    "             ON CONFLICT(id) DO UPDATE SET owner=excluded.owner";

constexpr std::string_view kConversationEnded =
    "Conversation worker stopped before recording its result; inspect the retained worktree";
constexpr std::string_view kConversationStopped = "Corvandel stopped the conversation worker";

Result<void> claim_owner(workflows::WorkflowStore& store, std::string_view owner) {
  auto statement = TRY(store.connection().prepare(kClaimOwner));
  TRY(statement.bind_text(1, owner));
  return statement.run();
}

using ConversationKey = std::pair<std::string, std::int64_t>;

// The loop's bookkeeping: every worker it started, owned by the loop thread
// alone.
class Loop {
 public:
  Loop(workflows::WorkflowStore& store, std::string store_directory, std::filesystem::path executable,
       AutomationService::State& state)
      : store_(store), store_directory_(std::move(store_directory)), executable_(std::move(executable)),
        state_(state) {}

  // Recovers what earlier schedulers left and reports running.
  Result<void> start_up() {
    TRY(conversations::recover_conversations(store_));
    set_status(state_, true, kRunningMessage);
    return {};
  }

  // Ticks until a stop has let every worker end.
  Result<void> run() {
    for (;;) {
      const bool stopping = state_.stop.load(std::memory_order_acquire);
      TRY(tick(stopping));
      if (stopping && idle()) return {};
      std::this_thread::sleep_for(kTickPause);
    }
  }

  // Ends every worker and leaves nothing of this owner active in the store.
  // The first error in order: `outcome`, then the store's own.
  Result<void> finish(Result<void> outcome) {
    auto released = store_.deactivate_scheduler(owner());
    for (auto& [key, worker] : conversations_) worker.close_lease();
    for (auto& [key, worker] : conversations_) {
      stop_worker(worker);
      (void)conversations::interrupt_conversation(store_, key.first, key.second, kConversationStopped);
    }
    conversations_.clear();
    auto recovered_conversations = conversations::recover_conversations(store_);
    set_status(state_, false, kStoppedMessage);
    for (Result<void>* result : {&outcome, &released, &recovered_conversations}) {
      if (!*result) return std::move(*result);
    }
    return {};
  }

 private:
  const std::string& owner() const { return state_.owner; }
  bool idle() const { return conversations_.empty(); }

  Result<void> tick(bool stopping) {
    if (stopping) TRY(store_.deactivate_scheduler(owner()));
    TRY(supervise_conversations(stopping));
    if (!stopping) {
      TRY(start_conversations());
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

  workflows::WorkflowStore& store_;
  // As given on the workers' command lines.
  std::string store_directory_;
  std::filesystem::path executable_;
  AutomationService::State& state_;
  std::map<ConversationKey, Active> conversations_;
};

}  // namespace

Result<void> scheduler(const std::filesystem::path& store_directory, const std::filesystem::path& executable,
                       AutomationService::State& state) {
  auto store = TRY(workflows::WorkflowStore::open(store_directory));
  auto runner_lock = TRY(lock(store_directory));
  TRY(claim_owner(store, state.owner));
  Loop loop(store, store_directory.string(), executable, state);
  Result<void> outcome = loop.start_up();
  if (outcome) outcome = loop.run();
  return loop.finish(std::move(outcome));
}

}  // namespace corvandel::automations::service
