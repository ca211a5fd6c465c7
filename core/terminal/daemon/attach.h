// Internal to the daemon module (the worker dispatch runs it). The attach
// bridge: runs inside a terminal tab's pseudo-terminal, shows one daemon
// session there (its held output, then live output) and carries the tab's
// keystrokes and size back to the session. In a terminal it hands the
// terminal to the daemon, which then shows the output and reads the keys
// itself. It reconnects by itself and never starts the daemon.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/util/error.h"
#include "core/terminal/daemon/paths.h"
#include "core/terminal/daemon/responses.h"

namespace corvandel::daemon::attach {

// An "output" frame exactly as the daemon writes it, read without the
// general JSON reader, which would cost the bridge most of its time on
// heavy output. None for any other frame; the general reader takes those.
std::optional<protocol::Response::Output> read_output_frame(std::string_view frame);

// Standard input in raw mode for as long as it lives; dropping it puts the
// terminal back as it was, ignoring failures.
class RawMode {
 public:
  // Switches `fd` (a terminal) to raw mode.
  [[nodiscard]] static Result<RawMode> enable(int fd);
  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  ~RawMode();

 private:
  struct Saved;
  explicit RawMode(int fd, std::unique_ptr<Saved> saved);
  int fd_;
  std::unique_ptr<Saved> saved_;
};

// The bridge's terminal: where keystrokes come from (and whose mode turns
// raw), where output goes and where notices go.
struct BridgeIo {
  int in = 0;
  int out = 1;
  int err = 2;
};

// Runs the bridge for one session until the session exits, the daemon
// answers "ok", or the connection cannot be restored; the session id is
// passed on unchecked.
[[nodiscard]] Result<void> run(const DaemonPaths& paths, const std::string& session_id, BridgeIo io = {});

}  // namespace corvandel::daemon::attach
