/*
 * Connects the desktop to the terminal daemon and reads its sessions, turning errors into plain
 * text for the callers. sessions_from_daemon asks a running daemon first and starts one through
 * ensure_daemon only when saved sessions are on disk. managed_exit searches that list for how one
 * session ended, and project_tabs narrows a list its caller already has.
 */
#include "src/daemon/bridge.h"

#include <sys/stat.h>

#include <cerrno>
#include <variant>

#include "core/base/util/paths.h"
#include "core/terminal/daemon/frames.h"
#include "core/terminal/daemon/paths.h"
#include "src/state/executable.h"

namespace corvandel::desktop_daemon {

namespace {

using Failure = tl::unexpected<std::string>;

// Looks for a DaemonError within the error and checks its kind, so that other connection failures
// are not mistaken for a daemon that is simply not there.
bool not_running(const Error& error) {
  const auto* cause = error.find<daemon::DaemonError>();
  return cause != nullptr && cause->kind == daemon::DaemonError::Kind::NotRunning;
}

tl::expected<std::vector<daemon::SessionInfo>, std::string> list_with(daemon::Client& client) {
  auto sessions = client.list();
  if (!sessions) return Failure(text(sessions.error()));
  return std::move(*sessions);
}

// Whether a daemon that is not running left saved sessions to restore.
tl::expected<bool, std::string> has_saved_sessions(const daemon::DaemonPaths& paths) {
  struct stat info {};
  // lstat: a final symbolic link counts as present, never followed.
  if (::lstat((paths.dir / "sessions").c_str(), &info) == 0) return true;
  // Only a missing entry means no. Another failure, such as a denied permission, is an error,
  // because a false here would show saved sessions as an empty list.
  if (errno == ENOENT) return false;
  return Failure("Saved session history could not be read: " + Error::last_os().message());
}

}  // namespace

std::string text(const Error& error) { return error.message(); }

// The daemon is this same executable run with --corvandel-daemon, so its path must be known before
// connecting.
tl::expected<daemon::Client, std::string> ensure_daemon() {
  daemon::DaemonPaths paths = daemon::DaemonPaths::from_env();
  auto executable = state::current_executable();
  if (!executable) return Failure(text(executable.error()));
  // Whether this call started it makes no difference here.
  auto running = daemon::client::connect_running(paths, executable->string(), {"--corvandel-daemon"});
  if (!running) return Failure(text(running.error()));
  return std::move(running->client);
}

tl::expected<std::vector<daemon::SessionInfo>, std::string> sessions_from_daemon() {
  daemon::DaemonPaths paths = daemon::DaemonPaths::from_env();
  auto client = daemon::Client::connect(paths);
  if (client) return list_with(*client);
  // Only a daemon that is not running leads on to the saved sessions; another failure is returned
  // and starts nothing.
  if (!not_running(client.error())) return Failure(text(client.error()));
  auto saved = has_saved_sessions(paths);
  if (!saved) return Failure(std::move(saved).error());
  // With nothing running and nothing saved, an empty list is the full answer and no daemon is
  // started for it.
  if (!*saved) return std::vector<daemon::SessionInfo>{};
  auto started = ensure_daemon();
  if (!started) return Failure(std::move(started).error());
  return list_with(*started);
}

std::vector<daemon::SessionInfo> project_tabs(std::vector<daemon::SessionInfo> sessions,
                                              const std::filesystem::path& project) {
  // Sessions without a tab project are removed too, and testing for that first guards the
  // dereference. The rest keep their order.
  std::erase_if(sessions, [&](const daemon::SessionInfo& session) {
    return !session.tab_project || !util::same_path(*session.tab_project, project);
  });
  return sessions;
}

ManagedExit managed_exit_in(const tl::expected<std::vector<daemon::SessionInfo>, std::string>& sessions,
                            const std::string& daemon_session_id) {
  // A failed listing gives the default ManagedExit, as do an unknown id and a session in a state
  // not handled below.
  if (!sessions) return ManagedExit{};
  for (const daemon::SessionInfo& session : *sessions) {
    if (session.id != daemon_session_id) continue;
    const auto& state = session.state.value;
    // An exit with code 3 gives {3, false}; Stopped and Failed give {nullopt, false}, with no code
    // to report.
    if (const auto* exited = std::get_if<daemon::SessionState::Exited>(&state)) return ManagedExit{exited->code, false};
    if (std::holds_alternative<daemon::SessionState::Stopped>(state) ||
        std::holds_alternative<daemon::SessionState::Failed>(state)) {
      return ManagedExit{std::nullopt, false};
    }
    return ManagedExit{};
  }
  return ManagedExit{};
}

// Fetches the sessions anew on each call, and so can start the daemon when saved sessions exist.
ManagedExit managed_exit(const std::string& daemon_session_id) {
  return managed_exit_in(sessions_from_daemon(), daemon_session_id);
}

}  // namespace corvandel::desktop_daemon
