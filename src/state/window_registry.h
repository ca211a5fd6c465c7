// Which project each open window shows: window label → that window's
// terminal manager, which holds the window's project folder and its
// terminal tabs (running, closing, reserved).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "core/agents/model/agent_name.h"
#include "core/base/util/owned_thread.h"
#include "core/terminal/terminal/pty_process.h"
#include "core/terminal/terminal/target.h"
#include "core/work/desktop_handoff/desktop_handoff.h"
#include "src/state/launch_reservation.h"
#include "src/terminals/events.h"
#include "src/terminals/input_channel.h"

namespace corvandel::state {

// How a tab's local process ended, as its exit waiter saw it: set once,
// waited for by any number of closes.
class Completion {
 public:
  // The exit code, or the text of a failed wait.
  using Outcome = std::variant<std::uint32_t, std::string>;

  void finish(Outcome outcome);
  // The outcome once finished within `limit`, else none.
  std::optional<Outcome> wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  std::optional<Outcome> outcome_;
};

// One running tab of a window.
struct PtySession {
  terminals::InputChannel::Sender input;
  std::optional<desktop_handoff::ProviderSessionBinding> binding;
  std::optional<std::string> daemon_session_id;
  // The attach bridge's terminal; dropping it stops the bridge.
  terminal::PtyProcess process;
  std::shared_ptr<Completion> completion;
  std::optional<model::AgentName> agent;
  // Closing the tab also takes its daemon session out of the daemon.
  bool forget_when_closed = false;
};

// One project window's terminals, shared by the registry and the commands
// that act on the window. Always owned through a shared_ptr: reservations
// keep a handle of it.
class TerminalManager : public std::enable_shared_from_this<TerminalManager> {
 public:
  // `tab_threads` owns the threads of this window's tabs; a manager made
  // without one owns its own.
  explicit TerminalManager(std::filesystem::path project, std::shared_ptr<util::ThreadGroup> tab_threads = nullptr);

  // The window's project folder.
  std::filesystem::path cwd() const;
  // Replaces the project folder; "This project window has closed" once the
  // manager is shut down.
  tl::expected<void, std::string> set_cwd(std::filesystem::path folder);
  // Marks the window closed for good and drops its running tabs, which
  // stops their bridges (their daemon sessions go on). Later calls only
  // drop what is left.
  void shutdown();
  bool closed() const;

  // Holds the tab's session id for a launch in the given folder, or else
  // the project folder: "This project window has closed", "Choose a
  // project before opening terminals" (no folder or the filesystem root),
  // "Terminal session ID is already in use" (running, closing or
  // reserved). Nothing is reserved on failure.
  tl::expected<LaunchReservation, std::string> reserve_in(terminal::TerminalTarget target, std::string id,
                                                          std::optional<std::filesystem::path> folder);
  // Whether a launch holds the id.
  bool reserved(std::string_view id) const;
  // As reserve_in, in the project folder, for a tab that is to show an
  // existing daemon session; also "That terminal session is already open
  // in a window" when a tab of this window shows it or a launch holds it.
  // WindowRegistry::reserve_to_show checks the other windows too.
  tl::expected<LaunchReservation, std::string> reserve_to_show(terminal::TerminalTarget target, std::string id,
                                                               const std::string& daemon_session_id);
  // Whether a tab shows the daemon session, or a launch holds it for one.
  bool shows(std::string_view daemon_session_id) const;

  // Registers a started tab under its id, replacing an earlier one; "Project
  // window closed while launching terminal" when the window has closed (the
  // session is then dropped here, outside the lock).
  tl::expected<void, std::string> register_session(const std::string& id, PtySession session);
  // The input queue of a running tab, or "Terminal session is no longer
  // available in this window".
  tl::expected<terminals::InputChannel::Sender, std::string> input(std::string_view id) const;
  // Resizes a running tab's terminal (under the lock, as the bridge
  // forwards it at once).
  tl::expected<void, std::string> resize(std::string_view id, std::uint16_t cols, std::uint16_t rows) const;
  // The binding of an agent tab, from its daemon session when it has one:
  // "The source terminal is no longer open", "A standard shell has no agent
  // conversation to hand off", or the daemon's failure.
  tl::expected<desktop_handoff::ProviderSessionBinding, std::string> provider(std::string_view id) const;
  // Stops the tab's daemon session, drops the tab and waits up to 10 s for
  // its exit waiter; then takes the daemon session out of the daemon when
  // the tab says so (a failure there is only logged) and sends the final
  // "terminal-exit" (detached) through `sink`. Blocking: the blocking pool
  // only.
  tl::expected<void, std::string> close(const std::string& id, const terminals::EventSink& sink);
  // Whether the id is waiting in the closing table.
  bool closing(std::string_view id) const;
  // Whether a tab runs under the id.
  bool running(std::string_view id) const;

  const std::shared_ptr<util::ThreadGroup>& tab_threads() const { return tab_threads_; }

 private:
  friend class LaunchReservation;
  // Gives a reserved id back; an id no longer reserved is no error.
  void release_reserved(const std::string& id);
  tl::expected<LaunchReservation, std::string> reserve_locked(terminal::TerminalTarget target, std::string id,
                                                              std::optional<std::filesystem::path> folder,
                                                              std::optional<std::string> shown);
  bool in_use_locked(std::string_view id) const;
  bool shows_locked(std::string_view daemon_session_id) const;
  std::shared_ptr<Completion> take_for_closing(const std::string& id, std::optional<PtySession>& removed);

  mutable std::mutex mutex_;
  std::filesystem::path cwd_;
  std::map<std::string, PtySession, std::less<>> sessions_;
  std::map<std::string, std::shared_ptr<Completion>, std::less<>> closing_;
  // Reserved tab ids, each with the daemon session its tab is to show
  // when it shows an existing one.
  std::map<std::string, std::optional<std::string>, std::less<>> reserved_;
  bool closed_ = false;
  std::shared_ptr<util::ThreadGroup> tab_threads_;
};

class WindowRegistry {
 public:
  WindowRegistry() : tab_threads_(std::make_shared<util::ThreadGroup>()) {}
  // Shuts every window down and joins their tabs' threads.
  ~WindowRegistry();
  WindowRegistry(const WindowRegistry&) = delete;
  WindowRegistry& operator=(const WindowRegistry&) = delete;

  // Makes the window's manager for the project and answers none; when
  // another window already shows that project (paths compared by their
  // components, a trailing "/" ignored), registers nothing and answers
  // that window's label. "Window label is already registered" when the
  // label has one.
  tl::expected<std::optional<std::string>, std::string> register_window(const std::string& label,
                                                                        std::filesystem::path project);
  // The label's manager, or nullptr.
  std::shared_ptr<TerminalManager> find(std::string_view label) const;
  // The label's TerminalManager::reserve_to_show, refused also when a tab
  // of another window shows the daemon session or a launch holds it:
  // reservations to show a session are made one at a time, so no two tabs
  // take up one session. "Unknown or closed project window" for a label
  // without a window.
  tl::expected<LaunchReservation, std::string> reserve_to_show(std::string_view label,
                                                               terminal::TerminalTarget target, std::string id,
                                                               const std::string& daemon_session_id);
  // Whether a tab of any window shows the daemon session, or a launch
  // holds it for one.
  bool shows(std::string_view daemon_session_id) const;
  // Takes the label's manager out and shuts it down; an unknown label
  // changes nothing.
  void remove(std::string_view label);
  // Takes every manager out, shuts each down, then waits for every tab's
  // threads (each ends once its bridge has stopped). At exit only.
  void shutdown_all();
  // Runs `action` while no window shows `checkout` as its project, with the
  // registry locked throughout: "This checkout still has an open project
  // window. Save its drafts and close that window before archiving from the
  // original project.", or the action's failure.
  tl::expected<void, std::string> while_workspace_closed(const std::filesystem::path& checkout,
                                                         const std::function<tl::expected<void, std::string>()>& action);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TerminalManager>, std::less<>> managers_;
  std::shared_ptr<util::ThreadGroup> tab_threads_;
};

}  // namespace corvandel::state
