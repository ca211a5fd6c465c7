/*
 * Keeps one process-wide set of memory callbacks behind a mutex and forwards launches, session
 * ends and handoffs to it. Each forwarding call works on its own copy, and a callback that is not
 * set means the default result or no action.
 */
#include <mutex>
#include <utility>

#include "core/agents/memory_bridge/memory_bridge.h"

namespace corvandel::memory_bridge {

namespace {

struct RecallSeam {
  std::mutex mutex;
  Recall recall;
};

RecallSeam& recall_seam() {
  static RecallSeam seam;
  return seam;
}

// Copying lets the lock go before a callback runs, so a callback may call set_recall without
// deadlock, and a replacement cannot destroy a function still running.
Recall installed_recall() {
  auto& seam = recall_seam();
  std::lock_guard lock(seam.mutex);
  return seam.recall;
}

}  // namespace

void set_recall(Recall recall) {
  auto& seam = recall_seam();
  std::lock_guard lock(seam.mutex);
  seam.recall = std::move(recall);
}

bool recall_configured(std::string_view agent_id) {
  Recall recall = installed_recall();
  return recall.configured && recall.configured(agent_id);
}

std::string augment_prompt(std::string_view agent_id, const std::filesystem::path& folder, const std::string& prompt) {
  Recall recall = installed_recall();
  // Both members are tested first because calling an empty std::function throws
  // std::bad_function_call.
  if (!recall.configured || !recall.augment_prompt || !recall.configured(agent_id)) return prompt;
  return recall.augment_prompt(agent_id, folder, prompt);
}

std::optional<std::string> argv_fallback_notice(std::string_view agent_id) {
  if (!recall_configured(agent_id)) return std::nullopt;
  return "Corvandel skipped memory recall for this launch.";
}

void on_session_end(std::string_view agent_id, const std::filesystem::path& folder, const std::string& text) {
  Recall recall = installed_recall();
  if (recall.on_session_end) recall.on_session_end(agent_id, folder, text);
}

std::optional<MemoryReceipt> save_handoff(const std::optional<std::filesystem::path>& project, std::string_view text) {
  Recall recall = installed_recall();
  if (!recall.save_handoff) return std::nullopt;
  return recall.save_handoff(project, text);
}

}  // namespace corvandel::memory_bridge
