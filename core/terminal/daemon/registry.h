// Internal to the daemon module. The terminal daemon's table of sessions and
// the keeper of its ownership rules: no native session of an agent may get two
// managed writers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "core/base/util/owned_thread.h"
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

// What holds the places of a full table: programs running in a tab (a
// client follows them) or with none, and ended sessions whose process may
// still be running.
struct HeldPlaces {
  std::size_t in_tabs = 0;
  std::size_t without_tab = 0;
  std::size_t uncertain = 0;
};

// Entered by every connection thread, the binding refresher, the restore
// (once, when the daemon starts) and the daemon's stop. It owns one
// launcher thread per created session, which touches only its session.
//
// Lock order: create, then sessions, then a session's own locks (in the
// order Session gives). The restored flag's lock is never held with
// another; no lock is held while waiting for the restore.
class Registry {
 public:
  // Sessions in the table. It bounds what runs: at the limit, an ended
  // session gives its place to a new one (see make_room()).
  static constexpr std::size_t kMaxSessions = 64;
  static constexpr std::uint64_t kMaxRingCapacity = 4194304;
  static constexpr std::chrono::seconds kAfterPidWait{30};
  static constexpr std::chrono::milliseconds kAfterPidPoll{100};

  // Opens the records folder and lists the records of an earlier daemon;
  // fails when the folder cannot be used or listed. The records come back
  // with restore(), which every other operation waits for.
  [[nodiscard]] static Result<std::shared_ptr<Registry>> open(const DaemonPaths& paths, Launcher launcher,
                                                              std::uint64_t ring_capacity,
                                                              std::optional<std::chrono::nanoseconds> retention);

  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Restores the listed records, once: those that were still live come
  // back Interrupted. Their heads come first, so that list() answers
  // before the outputs are read; every other operation waits for those.
  // A record is written again only when restoring it changed it, after the
  // outputs. A record that cannot be restored is set aside (and reported)
  // so that it cannot keep the daemon from starting; the others are kept.
  // terminate_all() ends it early, or keeps it from starting, leaving the
  // records not yet read as they are.
  void restore();

  [[nodiscard]] Result<SessionInfo> create(SessionSpec session_spec);
  [[nodiscard]] Result<SessionInfo> create_prepared(SessionSpec session_spec, PreparedSessionLaunch prepared);
  // A new session running the agent's resume command for the native
  // session an ended session recorded.
  [[nodiscard]] Result<SessionInfo> resume(std::string_view id, std::uint16_t cols, std::uint16_t rows);
  [[nodiscard]] Result<desktop_handoff::ProviderSessionBinding> resolve_binding(std::string_view id);
  [[nodiscard]] Result<desktop_handoff::ProviderSessionBinding> binding(std::string_view id) const;
  [[nodiscard]] Result<void> forget(std::string_view id);
  // In creation order (see list's sort). While restored outputs are still
  // being read it neither refreshes bindings nor expires sessions.
  std::vector<SessionInfo> list();
  // DaemonError::UnknownSession when no session has the id.
  [[nodiscard]] Result<std::shared_ptr<Session>> get(std::string_view id) const;
  void refresh_bindings();
  // The refresher's pause: `interval`, shorter when a session's record fell
  // due during output; true once `token` asks to stop.
  bool await_refresh(const std::stop_token& token, std::chrono::milliseconds interval);
  // Stops every session and waits for the launcher threads; nothing is
  // created afterwards.
  void terminate_all();

  // Whether a recorded pid may still belong to a running process.
  static bool pid_alive(std::uint32_t pid);

 private:
  using Table = std::map<std::string, std::shared_ptr<Session>, std::less<>>;

  Registry(Launcher launcher, std::uint64_t ring_capacity, std::optional<std::chrono::nanoseconds> retention);

  // A restored session whose output is still in its record.
  struct AwaitingOutput {
    std::shared_ptr<Session> session;
    RecordHead head;
    // Restoring changed the record: it is written again once every output
    // is back.
    bool changed = false;
  };

  void await_restored() const;
  // Whether the outputs are restored too (or the restore was ended).
  bool await_listed() const;
  void mark_listed();
  void mark_restored();
  std::optional<AwaitingOutput> restore_or_set_aside(RecordHead head);
  [[nodiscard]] Result<AwaitingOutput> restore_record(RecordHead head);
  // False when the record was set aside.
  bool restore_output_or_set_aside(AwaitingOutput& awaiting);
  [[nodiscard]] Result<void> restore_output(AwaitingOutput& awaiting);
  void set_aside_reported(const std::string& id, Error problem);
  void wait_for_previous(std::uint32_t pid) const;
  [[nodiscard]] Result<SessionInfo> create_locked(SessionSpec session_spec, terminal::TerminalLaunch launch);
  [[nodiscard]] Result<desktop_handoff::ProviderSessionBinding> resolve_locked(const std::shared_ptr<Session>& session);
  [[nodiscard]] Result<void> ensure_unclaimed(const desktop_handoff::ProviderSessionBinding& binding,
                                              std::optional<std::string_view> left_out) const;
  void refresh_bindings_locked();
  // At the limit, forgets the session that ended first among those no
  // client follows and no process of theirs may still write to.
  [[nodiscard]] Result<void> make_room();
  // The peers' adjustment, the record's removal and the table entry.
  [[nodiscard]] Result<void> forget_locked(const std::shared_ptr<Session>& session);
  // Under the sessions lock.
  HeldPlaces held_places_locked() const;
  void reap_expired();
  std::vector<desktop_handoff::ProviderSessionBinding> peers() const;
  std::vector<std::shared_ptr<Session>> snapshot_sessions() const;
  [[nodiscard]] Result<void> start_launcher(const std::shared_ptr<Session>& session, terminal::PtyCommand command);

  const std::optional<std::chrono::nanoseconds> retention_;
  const Launcher launcher_;
  const std::uint64_t ring_capacity_;

  mutable std::mutex sessions_mutex_;
  Table sessions_;
  // Under the sessions lock: how many sessions this daemon has created.
  std::uint64_t sessions_created_ = 0;
  std::mutex create_mutex_;
  std::shared_ptr<const RecordStore> store_;
  const std::shared_ptr<RecordsDue> records_due_ = std::make_shared<RecordsDue>();
  std::atomic<bool> shutting_down_{false};
  // Requested by terminate_all: ends a restore or an afterPid wait.
  std::stop_source stopping_;

  // Listed by open(), taken by restore().
  std::vector<std::filesystem::path> listed_;
  mutable std::mutex restored_mutex_;
  mutable std::condition_variable restored_changed_;
  bool restore_claimed_ = false;
  bool listed_ready_ = false;
  bool restored_ = false;

  // Last, so that the launchers are joined before the table goes.
  util::ThreadGroup launchers_;
};

namespace registry {

// prepare_fresh of the session's target and folder when the session asks for a
// fresh session, prepare otherwise.
Launcher default_launcher();

}  // namespace registry
}  // namespace corvandel::daemon
