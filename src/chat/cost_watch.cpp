/*
 * A background thread alternates between a timed wait and a spend check until a check yields a
 * notice or stop is called. The mutex guards only the stop flag, which the condition variable uses
 * to cut a wait short.
 */
#include "src/chat/cost_watch.h"

#include <chrono>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/base/util/json.h"
#include "core/spend/chat_watch/chat_watch.h"

namespace corvandel::chat {

namespace {

constexpr auto kInterval = std::chrono::seconds(15);

}  // namespace

CostWatch::CostWatch(shell::WindowPtr window, std::optional<model::AgentName> agent, std::filesystem::path cwd,
                     std::uint32_t pid, std::string run_id) {
  // Without an agent thread_ stays empty; stop is then harmless and the destructor has nothing to
  // join.
  if (!agent) return;
  // The arguments are moved or copied into the thread, as the constructor's own are gone once it
  // returns.
  thread_ = std::thread([this, window = std::move(window), agent = *agent, cwd = std::move(cwd), pid,
                         run_id = std::move(run_id)]() mutable {
    watch(std::move(window), agent, std::move(cwd), pid, std::move(run_id));
  });
}

CostWatch::~CostWatch() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void CostWatch::stop() {
  // Setting the flag under the lock keeps the wake-up from slipping in between the thread's test
  // and its sleep.
  std::lock_guard lock(mutex_);
  stopped_ = true;
  wake_.notify_all();
}

void CostWatch::watch(shell::WindowPtr window, model::AgentName agent, std::filesystem::path cwd, std::uint32_t pid,
                      std::string run_id) {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      // True means stopped, false that the interval passed, so the first check comes 15 s after
      // the start.
      if (wake_.wait_for(lock, kInterval, [this] { return stopped_; })) return;
    }
    // Runs without the lock, so stop does not wait for a slow check.
    std::optional<cost_watch::Notice> notice = cost_watch::check(agent, cwd, pid, run_id);
    if (!notice) continue;
    // A run is announced at most once: a resumed run is not watched again.
    std::visit(
        [&](const auto& payload) {
          using Payload = std::decay_t<decltype(payload)>;
          const char* event = std::is_same_v<Payload, cost_watch::CostCapPaused> ? cost_watch::kCostCapPausedEvent
                                                                                 : cost_watch::kCostGuardDegradedEvent;
          window->emit(event, util::to_compact(nlohmann::ordered_json(payload)));
        },
        *notice);
    return;
  }
}

}  // namespace corvandel::chat
