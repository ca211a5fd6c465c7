// The terminal daemon module as the executable sees it: its two worker
// roles, the daemon itself ("--corvandel-daemon") and the attach bridge of
// a terminal tab ("--corvandel-attach" followed by a session id), and the
// naming of its failures.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <vector>

#include "core/base/util/error.h"

namespace corvandel::daemon {

// Looks at the arguments after the program name. None: not this module's
// role. A value: the role ran, with this result. Markers are compared
// byte for byte and must stand alone with their exact argument count.
std::optional<Result<void>> dispatch_worker(const std::vector<std::string>& args);

// Whether the arguments name the attach bridge's role.
bool is_attach_bridge(const std::vector<std::string>& args);

// The worker-failure category of a DaemonError cause ("daemon-not-running",
// ...); none for any other cause.
std::optional<std::string> cause_category(const std::any& cause);

}  // namespace corvandel::daemon
