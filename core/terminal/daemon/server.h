// The terminal daemon's main program: the one daemon of a daemon folder,
// listening on its socket and serving each authenticated connection of
// its own user on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/util/error.h"
#include "core/base/util/fd.h"
#include "core/terminal/daemon/paths.h"
#include "core/terminal/daemon/registry.h"
#include "core/terminal/daemon/responses.h"
#include "core/terminal/daemon/session.h"

namespace corvandel::daemon {

struct ServerOptions {
  DaemonPaths paths;
  // How long an ended session without binding stays; none: until forgotten.
  std::optional<std::chrono::nanoseconds> retention;
  Launcher launcher;
  std::uint64_t ring_capacity = 0;
};

namespace server {

inline constexpr std::chrono::seconds kHelloTimeout{5};
inline constexpr std::chrono::milliseconds kRefreshInterval{500};

// What every thread of one server shares.
struct Shared {
  std::string token;
  DaemonPaths paths;
  std::shared_ptr<Registry> registry;
  std::atomic<bool> stopping{false};
};

// A connection's socket, shared by its thread and its forwarders. Frames
// are written whole under the mutex, so replies and stream messages only
// interleave at frame boundaries.
struct Writer {
  explicit Writer(util::UniqueFd socket) : fd(std::move(socket)) {}

  std::mutex mutex;
  util::UniqueFd fd;
};

// Runs the daemon until a "shutdown" request; fails at once when another
// daemon serves the folder or the start cannot complete.
[[nodiscard]] Result<void> run(ServerOptions options);
// Serves one accepted connection to its end.
[[nodiscard]] Result<void> serve(const std::shared_ptr<Shared>& shared, util::UniqueFd connection);
// One response as one frame; FrameTooLarge (and nothing written) when its
// JSON would not fit.
[[nodiscard]] Result<void> send(Writer& writer, const protocol::Response& response);
// A forwarder thread's body: live events as stream messages until the
// session's exit, a lost subscription ("lagged") or a failed send.
void forward_live(std::shared_ptr<Writer> writer, EventReceiver receiver, std::uint64_t start);

}  // namespace server
}  // namespace corvandel::daemon
