// `corvandel maint run`: the command the desktop starts for a maintenance
// job. Maintenance runs are not part of this build: the stand-in shows the
// command's options under `--help`, checks the arguments it is given, says
// on standard error in one line that runs are not part of this build and
// exits with 2, so that the desktop fails the still-queued job with that
// line.
#pragma once

#include <span>
#include <string_view>

namespace corvandel::sidecar {

// The arguments after "maint run"; the exit status.
int run_maint(std::span<const std::string_view> args);

}  // namespace corvandel::sidecar
