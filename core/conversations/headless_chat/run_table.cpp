/*
 * Holds the process's single run table and the waits on it. Each wait sleeps on the shared
 * condition variable with the mutex released, so a caller must not already hold that mutex.
 */
#include "core/conversations/headless_chat/headless_chat_internal.h"

namespace corvandel::headless_chat {

RunTable& run_table() {
  // Reader threads of runs still going may use it while the process exits.
  static RunTable* table = new RunTable();
  return *table;
}

void wait_until_ended(std::string_view chat_id) {
  RunTable& table = run_table();
  std::unique_lock guard(table.mutex);
  table.changed.wait(guard, [&] { return !table.runs.contains(chat_id); });
}

void wait_until_output_ended(std::string_view chat_id) {
  RunTable& table = run_table();
  std::unique_lock guard(table.mutex);
  table.changed.wait(guard, [&] {
    // An erased run counts too, so a late caller does not wait for a mark that can no longer come.
    auto found = table.runs.find(chat_id);
    return found == table.runs.end() || found->second.output_ended;
  });
}

// Ends later than wait_until_ended: a reader erases its run before it reaps the agent and lowers
// the count.
void wait_until_quiet() {
  RunTable& table = run_table();
  std::unique_lock guard(table.mutex);
  table.changed.wait(guard, [&] { return table.readers == 0; });
}

}  // namespace corvandel::headless_chat
