// The local copies of the remote Hermes sessions that `corvandel hermes
// sync` keeps in the folder "hermes" of the Corvandel home, and the ssh
// arguments of an unattended Hermes call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/hermes_config/hermes_config.h"
#include "core/base/util/error.h"

namespace corvandel::hermes_sessions {

struct CachedSession {
  std::string id;
  std::optional<std::string> title;
  // Seconds since the Unix epoch.
  std::uint64_t updated_at = 0;
  bool transcript = false;

  bool operator==(const CachedSession&) const = default;
};

// sessions.json: the sessions of one SSH host.
struct SessionCache {
  std::string host;
  std::optional<std::string> remote_cwd;
  std::uint64_t synced_at = 0;
  std::vector<CachedSession> sessions;
};

// None when the file does not exist; fails with "could not read <path>" or
// "corrupt Hermes session cache at <path>". Missing keys take their
// defaults; a value of the wrong type spoils the whole cache.
[[nodiscard]] Result<std::optional<SessionCache>> load_at(const std::filesystem::path& path);

// "-o BatchMode=yes -o ConnectTimeout=10 -- <host> <script>": no prompt for
// a password, no terminal, a bounded connection attempt.
std::vector<std::string> batch_ssh_args(const hermes_config::SshLane& lane, const std::string& remote_script);

// The remote command with every word that is exactly "-it" reduced to "-i",
// since no terminal is requested.
std::string batch_remote_command(std::string_view command);

}  // namespace corvandel::hermes_sessions
