// Internal to the daemon module (the worker dispatch runs it). The
// terminal daemon's main program: the one daemon of a daemon folder,
// listening on its socket and serving each authenticated connection of
// its own user on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "core/base/util/error.h"
#include "core/terminal/daemon/paths.h"
#include "core/terminal/daemon/registry.h"

namespace corvandel::daemon {

struct ServerOptions {
  DaemonPaths paths;
  // How long an ended session without binding stays; none: until forgotten.
  std::optional<std::chrono::nanoseconds> retention;
  Launcher launcher;
  std::uint64_t ring_capacity = 0;
  // Called on the restore thread before the first record is read, while
  // the socket already answers (tests look at the daemon then).
  std::function<void()> before_restore;
  // Connections served at once (each has a thread); one more is told the
  // daemon is busy and closed.
  std::size_t max_connections = 256;
  // The time a new connection has for its whole hello.
  std::chrono::milliseconds hello_time{5000};
  // A stop asked from outside (a termination signal), served as a
  // "shutdown" request is.
  std::stop_token stop;
};

namespace server {

// Runs the daemon until a "shutdown" request or the options' stop; fails
// at once when another daemon serves the folder or the start cannot
// complete. The socket
// answers before the records of an earlier daemon are restored; requests
// that need the sessions wait for them. Returns once every thread it
// started has ended.
[[nodiscard]] Result<void> run(ServerOptions options);

}  // namespace server
}  // namespace corvandel::daemon
