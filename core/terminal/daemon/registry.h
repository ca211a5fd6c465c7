// The terminal daemon's table of sessions and the keeper of its ownership
// rules: no native session of an agent may get two managed writers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "core/terminal/daemon/descriptions.h"
#include "core/terminal/daemon/paths.h"
#include "core/terminal/daemon/prepared_launch.h"
#include "core/terminal/daemon/session.h"
#include "core/terminal/daemon/store.h"
#include "core/terminal/terminal/launch.h"
#include "core/work/desktop_handoff/desktop_handoff.h"

namespace corvandel::daemon {

// Turns a plain "create" request into a launch.
using Launcher = std::function<Result<terminal::TerminalLaunch>(const SessionSpec&)>;

class Registry {
 public:
  static constexpr std::size_t kMaxSessions = 64;
  static constexpr std::uint64_t kMaxRingCapacity = 4194304;
  static constexpr std::chrono::seconds kAfterPidWait{30};
  static constexpr std::chrono::milliseconds kAfterPidPoll{100};

  // Restores every session record of an earlier daemon; those that were
  // still live come back Interrupted. A record that cannot be restored is
  // set aside (and reported) so that it cannot keep the daemon from
  // starting; the others are kept.
  [[nodiscard]] static Result<std::shared_ptr<Registry>> open(const DaemonPaths& paths, Launcher launcher,
                                                              std::uint64_t ring_capacity,
                                                              std::optional<std::chrono::nanoseconds> retention);

  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  [[nodiscard]] Result<SessionInfo> create(SessionSpec session_spec);
  [[nodiscard]] Result<SessionInfo> create_prepared(SessionSpec session_spec, PreparedSessionLaunch prepared);
  // A new session running the agent's resume command for the native
  // session an ended session recorded.
  [[nodiscard]] Result<SessionInfo> resume(std::string_view id, std::uint16_t cols, std::uint16_t rows);
  [[nodiscard]] Result<desktop_handoff::ProviderSessionBinding> resolve_binding(std::string_view id);
  [[nodiscard]] Result<desktop_handoff::ProviderSessionBinding> binding(std::string_view id) const;
  [[nodiscard]] Result<void> forget(std::string_view id);
  // By creation time, then by id.
  std::vector<SessionInfo> list();
  // DaemonError::UnknownSession when no session has the id.
  [[nodiscard]] Result<std::shared_ptr<Session>> get(std::string_view id) const;
  void refresh_bindings();
  // Stops every session; nothing is created afterwards.
  void terminate_all();

  // Whether a recorded pid may still belong to a running process.
  static bool pid_alive(std::uint32_t pid);

 private:
  using Table = std::map<std::string, std::shared_ptr<Session>, std::less<>>;

  Registry(Launcher launcher, std::uint64_t ring_capacity, std::optional<std::chrono::nanoseconds> retention);

  [[nodiscard]] Result<void> restore(SessionRecord record, const std::shared_ptr<const RecordStore>& store);
  [[nodiscard]] Result<SessionInfo> create_locked(SessionSpec session_spec, terminal::TerminalLaunch launch);
  [[nodiscard]] Result<desktop_handoff::ProviderSessionBinding> resolve_locked(const std::shared_ptr<Session>& session);
  [[nodiscard]] Result<void> ensure_unclaimed(const desktop_handoff::ProviderSessionBinding& binding,
                                              std::optional<std::string_view> left_out) const;
  void refresh_bindings_locked();
  void reap_expired();
  std::vector<desktop_handoff::ProviderSessionBinding> peers() const;
  std::vector<std::shared_ptr<Session>> snapshot_sessions() const;
  [[nodiscard]] Result<void> start_launcher(const std::shared_ptr<Session>& session, terminal::PtyCommand command);

  const std::optional<std::chrono::nanoseconds> retention_;
  const Launcher launcher_;
  const std::uint64_t ring_capacity_;

  mutable std::mutex sessions_mutex_;
  Table sessions_;
  std::mutex create_mutex_;
  std::shared_ptr<const RecordStore> store_;
  std::atomic<bool> shutting_down_{false};
};

namespace registry {

// prepare_fresh of the session's target and folder when the session asks for a
// fresh session, prepare otherwise.
Launcher default_launcher();

}  // namespace registry
}  // namespace corvandel::daemon
