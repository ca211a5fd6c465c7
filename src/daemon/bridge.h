// The desktop's bridge to the terminal daemon: starting it when needed,
// listing its sessions, learning how a tab's session ended, and the one
// sentence an error shows in the window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/base/util/error.h"
#include "core/terminal/daemon/client.h"
#include "core/terminal/daemon/descriptions.h"

namespace corvandel::desktop_daemon {

// The error's outermost message, without its causes.
std::string text(const Error& error);

// A client of a running daemon, started from this executable
// ("--corvandel-daemon") when its socket does not answer. Blocking.
tl::expected<daemon::Client, std::string> ensure_daemon();

// The daemon's sessions. A daemon that is not running is started only when
// it has saved sessions to restore; without any the list is empty.
// Blocking.
tl::expected<std::vector<daemon::SessionInfo>, std::string> sessions_from_daemon();

// The sessions a window of `project` takes up as its tabs, in the daemon's
// order: those a window of that project opened as its own tabs.
std::vector<daemon::SessionInfo> project_tabs(std::vector<daemon::SessionInfo> sessions,
                                              const std::filesystem::path& project);

struct ManagedExit {
  std::optional<std::uint32_t> code;
  // The daemon session lives on (or its fate is unknown): only the view
  // ended.
  bool detached = true;

  bool operator==(const ManagedExit&) const = default;
};

// How the daemon session behind a tab ended, from a listing: a missing
// listing or session reads as detached without a code.
ManagedExit managed_exit_in(const tl::expected<std::vector<daemon::SessionInfo>, std::string>& sessions,
                            const std::string& daemon_session_id);
// The same, asking the daemon. Never fails. Blocking.
ManagedExit managed_exit(const std::string& daemon_session_id);

}  // namespace corvandel::desktop_daemon
