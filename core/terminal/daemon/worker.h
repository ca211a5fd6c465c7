// The two worker roles of the terminal daemon's executable: the daemon
// itself ("--corvandel-daemon") and the attach bridge of a terminal tab
// ("--corvandel-attach" followed by a session id).
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/util/error.h"
#include "core/terminal/daemon/paths.h"
#include "core/terminal/daemon/server.h"

namespace corvandel::daemon {

inline constexpr std::uint64_t kDaemonRingCapacity = 0x400000;
// Ended sessions without binding (closed shell tabs) stay a day, so the
// session limit is not filled by tabs nobody will reopen.
inline constexpr std::chrono::hours kEndedSessionRetention{24};

// The daemon's settings for a daemon folder.
ServerOptions daemon_options(DaemonPaths paths);
// Runs the daemon of the folder until it is asked to shut down.
[[nodiscard]] Result<void> run_daemon(const DaemonPaths& paths);

// Looks at the arguments after the program name. None: not this module's
// role. A value: the role ran, with this result. Markers are compared
// byte for byte and must stand alone with their exact argument count.
std::optional<Result<void>> dispatch_worker(const std::vector<std::string>& args);

// The worker-failure category of a DaemonError cause ("daemon-not-running",
// ...); none for any other cause.
std::optional<std::string> cause_category(const std::any& cause);

}  // namespace corvandel::daemon
