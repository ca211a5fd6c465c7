/*
 * Offers the process's arguments to each worker dispatcher in turn and turns the first claim into
 * an exit status.
 */
#include "src/entry/workers.h"

#include "core/diagnostics/worker_exit.h"

namespace corvandel::entry {

std::vector<WorkerDispatcher> worker_dispatchers() {
  // No worker role has landed yet: nothing claims the process.
  return {};
}

std::optional<int> dispatch_workers(const std::vector<WorkerDispatcher>& dispatchers,
                                    const std::vector<std::string>& args,
                                    const std::function<void(std::string_view)>& write_line) {
  for (const WorkerDispatcher& dispatcher : dispatchers) {
    std::optional<Result<void>> claimed = dispatcher.dispatch(args);
    // A claim is any engaged optional, also one that holds an error, so a worker that failed still
    // ends the search.
    if (claimed) return diagnostics::worker_exit_code(dispatcher.kind, *claimed, write_line);
  }
  return std::nullopt;
}

}  // namespace corvandel::entry
