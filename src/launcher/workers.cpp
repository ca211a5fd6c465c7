#include "src/launcher/workers.h"

#include <mutex>

#include "core/automation/background/background.h"
#include "core/automation/run_worker/run_worker.h"
#include "core/connector/qiro/qiro.h"
#include "core/dot_cli/dot_cli/dot_cli.h"
#include "core/memory/memory_bridge/install.h"
#include "core/setup/diagnostics/worker_exit.h"
#include "core/terminal/daemon/worker.h"
#include "src/applog/applog.h"

namespace corvandel::launcher {

namespace {

// Failure lines name the categories of the linked subsystems' own errors.
void register_cause_categories() {
  static std::once_flag once;
  std::call_once(once, [] { diagnostics::add_cause_category(daemon::cause_category); });
}

}  // namespace

std::vector<WorkerDispatcher> worker_dispatchers() {
  register_cause_categories();
  return {
      WorkerDispatcher{"scheduler", automations::background::dispatch_worker},
      WorkerDispatcher{"automation", automations::runner::dispatch_worker},
      WorkerDispatcher{"daemon-or-attach", daemon::dispatch_worker},
      WorkerDispatcher{"dot", dot_cli::worker::dispatch_worker},
  };
}

std::optional<int> dispatch_workers(const std::vector<WorkerDispatcher>& dispatchers,
                                    const std::vector<std::string>& args,
                                    const std::function<void(std::string_view)>& write_line) {
  for (const WorkerDispatcher& dispatcher : dispatchers) {
    std::optional<Result<void>> claimed = dispatcher.dispatch(args);
    if (claimed) return diagnostics::worker_exit_code(dispatcher.kind, *claimed, write_line);
  }
  return std::nullopt;
}

std::optional<int> run_worker_role(const std::vector<std::string>& args) {
  // Agents that the worker roles launch (terminal sessions of the daemon,
  // automation runs, dot tasks) recall and save memory.
  memory_bridge::hooks::install();
  // Automation runs post their summaries to relay channels.
  connector::qiro::install();
  auto write_line = [](std::string_view line) { applog::write(line); };
  return dispatch_workers(worker_dispatchers(), args, write_line);
}

}  // namespace corvandel::launcher
