// The worker roles one executable can take: each dispatcher looks at the
// command line and either leaves the process to the window application or
// claims it and runs its role to the end. The subsystems that own the roles
// add their dispatchers to worker_dispatchers() as they land, in this order:
// the background scheduler ("scheduler"), the automation, GitHub-poll and
// conversation workers ("automation"), the terminal daemon and attach
// bridge ("daemon-or-attach"), and dot tasks ("dot").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::launcher {

struct WorkerDispatcher {
  // Names the dispatcher in the failure line.
  std::string_view kind;
  // Gets the arguments after the program name. None: not claimed. A value:
  // the role ran, with this result.
  std::function<std::optional<Result<void>>(const std::vector<std::string>& args)> dispatch;
};

// The dispatchers in the order they are asked.
std::vector<WorkerDispatcher> worker_dispatchers();

// Asks the dispatchers in order; the first that claims the process decides
// its exit status (0, or 1 after the failure line through `write_line`).
// None when no dispatcher claims it.
std::optional<int> dispatch_workers(const std::vector<WorkerDispatcher>& dispatchers,
                                    const std::vector<std::string>& args,
                                    const std::function<void(std::string_view)>& write_line);

// The worker roles of every entry that takes them (the desktop executable
// and the command harness, so that a worker started from the running
// executable is the same program): the process's dispatchers, failure
// lines to the app log. None when the arguments name no worker role.
std::optional<int> run_worker_role(const std::vector<std::string>& args);

}  // namespace corvandel::launcher
