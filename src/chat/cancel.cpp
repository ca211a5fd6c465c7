#include <chrono>
#include <string>
#include <vector>

#include "core/base/process_group/process_group.h"
#include "core/base/util/owned_thread.h"
#include "src/applog/applog.h"
#include "src/chat/chat.h"
#include "src/chat/runs.h"

namespace corvandel::chat {

namespace {

using namespace std::chrono_literals;

constexpr auto kInterruptGrace = 3s;
constexpr auto kExitGrace = 1500ms;

bool cancel_codex(const Seams& installed, const std::string& run_id) {
  return installed.cancel_codex && installed.cancel_codex(run_id);
}
bool cancel_acp(const Seams& installed, const std::string& run_id) {
  return installed.cancel_acp && installed.cancel_acp(run_id);
}

// The stops that follow an accepted interrupt after its grace; shutdown
// ends their waits and joins them before it stops every run itself.
util::ThreadGroup& delayed_stops() {
  static auto* group = new util::ThreadGroup();  // lives until the process ends
  return *group;
}

void stop_after_grace(const std::string& run_id) {
  auto started = delayed_stops().start("chat-stop", [run_id](std::stop_token stop) {
    if (util::sleep_unless_stopped(stop, kInterruptGrace)) return;
    if (auto stopped = terminate_run(run_id); !stopped) {
      applog::write("Could not stop chat run " + run_id + ": " + stopped.error());
    }
  });
  // Shutting down: the shutdown stops the run.
  (void)started;
}

}  // namespace

Outcome<void> chat_cancel(const std::string& run_id) {
  {
    // Marked under the registry lock: a run that ends meanwhile cannot
    // leave a mark behind for a later run of the same id.
    std::lock_guard lock(runs().mutex);
    if (!runs().by_id.contains(run_id)) return {};
    mark_cancelled(run_id);
  }
  const Seams installed = seams();
  if (cancel_codex(installed, run_id) || cancel_acp(installed, run_id)) {
    stop_after_grace(run_id);
    return {};
  }
  return terminate_run(run_id);
}

Outcome<void> terminate_run(const std::string& run_id) {
  std::lock_guard lock(runs().mutex);
  auto found = runs().by_id.find(run_id);
  if (found == runs().by_id.end()) return {};
  applog::write("chat run " + run_id + " stopped by the user");
  mark_cancelled(run_id);
  if (auto stopped = process_group::terminate(found->second.child); !stopped) {
    return tl::unexpected(stopped.error().message());
  }
  return {};
}

void cancel_window_runs(const std::string& window_label) {
  const Seams installed = seams();
  std::lock_guard lock(runs().mutex);
  for (auto& [run_id, run] : runs().by_id) {
    if (run.window_label != window_label) continue;
    mark_cancelled(run_id);
    (void)cancel_acp(installed, run_id);
    (void)cancel_codex(installed, run_id);
    if (auto stopped = process_group::terminate(run.child); !stopped) {
      applog::write("Could not stop chat run " + run_id + ": " + stopped.error().message());
    }
  }
}

void shutdown_all() {
  delayed_stops().stop_and_join();
  const Seams installed = seams();
  std::lock_guard lock(runs().mutex);
  runs().closed = true;
  std::vector<util::Child*> children;
  for (auto& [run_id, run] : runs().by_id) {
    mark_cancelled(run_id);
    (void)cancel_acp(installed, run_id);
    (void)cancel_codex(installed, run_id);
    children.push_back(&run.child);
  }
  process_group::terminate_all(std::move(children), kExitGrace);
}

}  // namespace corvandel::chat
