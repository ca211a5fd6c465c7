/*
 * Tracks which terminal tabs belong to which project window and takes each tab id through its
 * life: reserved by a launch, running once register_session stores it, closing while its process
 * is waited for, then free again. A TerminalManager keeps these three tables under its own mutex,
 * and WindowRegistry maps labels to managers under another. Where both are needed, the registry's
 * mutex is taken first. Slow work, such as asking the daemon or dropping a PtySession, runs after
 * the manager's mutex is let go. A close stops the daemon session first, then drops the tab and
 * waits on its Completion.
 */
#include "src/state/window_registry.h"

#include <chrono>
#include <utility>
#include <vector>

#include "core/base/util/paths.h"
#include "core/terminal/daemon/client.h"
#include "src/applog/applog.h"
#include "src/daemon/bridge.h"

namespace corvandel::state {

namespace {

using Failure = tl::unexpected<std::string>;

// Bounds one close's wait for the exit waiter. Past it the close fails, although the tab has
// already left sessions_.
constexpr std::chrono::seconds kCloseWait{10};
constexpr const char* kNotAvailable = "Terminal session is no longer available in this window";
constexpr const char* kAlreadyShown = "That terminal session is already open in a window";
constexpr const char* kNoConversation = "A standard shell has no agent conversation to hand off";
constexpr const char* kDaemonGone =
    "Cannot confirm Stop: the daemon is unavailable and the original process may still be running. Reconnect and "
    "inspect its interrupted history.";

// Tells an absent daemon from other connection failures; an error that carries no DaemonError
// counts as one of the others.
bool not_running(const Error& error) {
  const auto* cause = error.find<daemon::DaemonError>();
  return cause != nullptr && cause->kind == daemon::DaemonError::Kind::NotRunning;
}

// The daemon's answer for a session it does not have.
bool unknown_session(const Error& error, const std::string& daemon_session_id) {
  // Recognised by its text alone, so the daemon's reply and DaemonError::unknown_session must keep
  // the same wording.
  return error.message() == daemon::DaemonError::unknown_session(daemon_session_id).message();
}

// Stops the daemon session behind a tab; the tab stays as it is on failure.
// A session the daemon no longer has ended before and gave its place to
// another: there is nothing left to stop.
tl::expected<void, std::string> terminate_in_daemon(const std::string& daemon_session_id) {
  auto client = daemon::Client::connect(daemon::DaemonPaths::from_env());
  // Without a connection nobody can tell whether the program still runs, so the stop counts as
  // failed and the close ends there.
  if (!client) return Failure(not_running(client.error()) ? kDaemonGone : desktop_daemon::text(client.error()));
  auto stopped = client->expect_ok(daemon::protocol::Request(daemon::protocol::Request::Terminate{daemon_session_id}));
  if (!stopped && !unknown_session(stopped.error(), daemon_session_id)) {
    return Failure(desktop_daemon::text(stopped.error()));
  }
  return {};
}

// Takes an ended session out of the daemon, so that the next window of its
// project does not bring it back. One the daemon no longer has is gone
// already.
Result<void> forget_in_daemon(const std::string& daemon_session_id) {
  auto client = daemon::Client::connect(daemon::DaemonPaths::from_env());
  // Unlike an unknown session, a failed connection is an error here: the daemon may still have the
  // session on record.
  if (!client) return fail(std::move(client).error());
  auto forgotten =
      client->expect_ok(daemon::protocol::Request(daemon::protocol::Request::Forget{daemon_session_id}));
  if (!forgotten && unknown_session(forgotten.error(), daemon_session_id)) return {};
  return forgotten;
}

}  // namespace

void Completion::finish(Outcome outcome) {
  {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
  }
  // Two closes of one tab can wait on the same Completion, so one wake-up would not be enough.
  finished_.notify_all();
}

std::optional<Completion::Outcome> Completion::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // One bound for the whole wait, however often it wakes.
  finished_.wait_for(lock, limit, [&] { return outcome_.has_value(); });
  // Copied, not taken, so that several waiters get the same outcome. A wait that begins after
  // finish() returns at once.
  return outcome_;
}

// A null group is replaced by a new one, so tab_threads_ can be used without a check.
TerminalManager::TerminalManager(std::filesystem::path project, std::shared_ptr<util::ThreadGroup> tab_threads)
    : cwd_(std::move(project)),
      tab_threads_(tab_threads ? std::move(tab_threads) : std::make_shared<util::ThreadGroup>()) {}

std::filesystem::path TerminalManager::cwd() const {
  std::lock_guard lock(mutex_);
  return cwd_;
}

tl::expected<void, std::string> TerminalManager::set_cwd(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  if (closed_) return Failure("This project window has closed");
  cwd_ = std::move(folder);
  return {};
}

void TerminalManager::shutdown() {
  std::map<std::string, PtySession, std::less<>> dropped;
  {
    std::lock_guard lock(mutex_);
    // From here on register_session and the reserve calls refuse, so no tab can join after the
    // swap below.
    closed_ = true;
    dropped.swap(sessions_);
  }
  // Outside the lock: stopping each bridge takes a moment; its daemon
  // session goes on, and its exit waiter still reports the tab's end.
}

bool TerminalManager::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// The caller holds mutex_. An id counts as taken in any of the three tables, so a tab still
// waiting for its process to end blocks a new launch under the same id.
bool TerminalManager::in_use_locked(std::string_view id) const {
  return sessions_.find(id) != sessions_.end() || closing_.find(id) != closing_.end() ||
         reserved_.find(id) != reserved_.end();
}

// The caller holds mutex_, which is not recursive, so shows() cannot be called in its place. A tab
// or launch without a daemon session has an empty optional here, which equals no string, and is
// passed over. Tabs in closing_ are not looked at.
bool TerminalManager::shows_locked(std::string_view daemon_session_id) const {
  for (const auto& [id, session] : sessions_) {
    if (session.daemon_session_id == daemon_session_id) return true;
  }
  for (const auto& [id, shown] : reserved_) {
    if (shown == daemon_session_id) return true;
  }
  return false;
}

bool TerminalManager::shows(std::string_view daemon_session_id) const {
  std::lock_guard lock(mutex_);
  return shows_locked(daemon_session_id);
}

tl::expected<LaunchReservation, std::string> TerminalManager::reserve_in(terminal::TerminalTarget target,
                                                                         std::string id,
                                                                         std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  return reserve_locked(target, std::move(id), std::move(folder), std::nullopt);
}

tl::expected<LaunchReservation, std::string> TerminalManager::reserve_to_show(terminal::TerminalTarget target,
                                                                              std::string id,
                                                                              const std::string& daemon_session_id) {
  std::lock_guard lock(mutex_);
  return reserve_locked(target, std::move(id), std::nullopt, daemon_session_id);
}

// Does the work of both reserve calls with mutex_ held, so that the checks and the entry in
// reserved_ are one step and two launches cannot both take an id. `shown` is none for an ordinary
// launch, which then skips the daemon session check.
tl::expected<LaunchReservation, std::string> TerminalManager::reserve_locked(
    terminal::TerminalTarget target, std::string id, std::optional<std::filesystem::path> folder,
    std::optional<std::string> shown) {
  if (closed_) return Failure("This project window has closed");
  // A launch without its own folder gets a copy of cwd_, so a later set_cwd does not move it. For
  // the check below, "/work/app" has the relative part "work/app" and passes, while "/" has none
  // and is refused.
  std::filesystem::path cwd = folder ? std::move(*folder) : cwd_;
  // The filesystem root and an empty path have no parent: no project.
  if (cwd.relative_path().empty()) return Failure("Choose a project before opening terminals");
  if (in_use_locked(id)) return Failure("Terminal session ID is already in use");
  if (shown && shows_locked(*shown)) return Failure(kAlreadyShown);
  reserved_.emplace(id, std::move(shown));
  // The reservation is moved into the result while mutex_ is still held. The temporary left behind
  // has a null handle, so its destructor does not call release_reserved, which would lock mutex_ a
  // second time.
  return LaunchReservation(std::move(cwd), std::move(id), shared_from_this(), target);
}

bool TerminalManager::reserved(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return reserved_.find(id) != reserved_.end();
}

bool TerminalManager::closing(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return closing_.find(id) != closing_.end();
}

bool TerminalManager::running(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return sessions_.find(id) != sessions_.end();
}

// Locks mutex_, so a live reservation of this manager must not be destroyed by code that already
// holds it.
void TerminalManager::release_reserved(const std::string& id) {
  std::lock_guard lock(mutex_);
  reserved_.erase(id);
}

tl::expected<void, std::string> TerminalManager::register_session(const std::string& id, PtySession session) {
  std::optional<PtySession> dropped;
  bool window_closed = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      window_closed = true;
      dropped.emplace(std::move(session));
    } else {
      // try_emplace leaves an existing entry untouched, so the earlier session can be moved out
      // first. Assigning straight over it would stop its bridge under the lock.
      auto [entry, inserted] = sessions_.try_emplace(id);
      if (!inserted) dropped.emplace(std::move(entry->second));
      entry->second = std::move(session);
    }
  }
  // Outside the lock: dropping a session stops its bridge.
  dropped.reset();
  if (window_closed) return Failure("Project window closed while launching terminal");
  return {};
}

tl::expected<terminals::InputChannel::Sender, std::string> TerminalManager::input(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return Failure(kNotAvailable);
  // A copy of the sender, so the caller can send after the lock is gone.
  return found->second.input;
}

tl::expected<void, std::string> TerminalManager::resize(std::string_view id, std::uint16_t cols,
                                                        std::uint16_t rows) const {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return Failure(kNotAvailable);
  auto resized = found->second.process.master.resize(terminal::terminal_size(cols, rows));
  if (!resized) return Failure(resized.error().message());
  return {};
}

tl::expected<desktop_handoff::ProviderSessionBinding, std::string> TerminalManager::provider(
    std::string_view id) const {
  // Both are copied out under the lock, so that the daemon can be asked without holding it.
  std::optional<std::string> daemon_session_id;
  std::optional<desktop_handoff::ProviderSessionBinding> binding;
  {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(id);
    if (found == sessions_.end()) return Failure("The source terminal is no longer open");
    if (!found->second.agent) return Failure(kNoConversation);
    daemon_session_id = found->second.daemon_session_id;
    binding = found->second.binding;
  }
  // Only a tab without a daemon session answers from the binding stored with it. For the others
  // the daemon decides, and its failure is returned without falling back to the stored binding.
  if (!daemon_session_id) {
    if (!binding) return Failure(kNoConversation);
    return std::move(*binding);
  }
  auto client = daemon::Client::connect(daemon::DaemonPaths::from_env());
  if (!client) return Failure(client.error().message());
  auto resolved = client->resolve_binding(*daemon_session_id);
  if (!resolved) return Failure(resolved.error().message());
  return std::move(*resolved);
}

// Moves a running tab to closing_ and hands its session to the caller, to be dropped outside the
// lock. When another close came first, `removed` stays empty and the Completion of that close is
// returned, so both wait for the same process. The result is null when the id is in neither table,
// for instance after shutdown().
std::shared_ptr<Completion> TerminalManager::take_for_closing(const std::string& id,
                                                              std::optional<PtySession>& removed) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(id);
  if (found != sessions_.end()) {
    // Both tables change under one lock, so no launch can see the id as free in between.
    closing_[id] = found->second.completion;
    removed.emplace(std::move(found->second));
    sessions_.erase(found);
  }
  auto waiting = closing_.find(id);
  return waiting == closing_.end() ? nullptr : waiting->second;
}

tl::expected<void, std::string> TerminalManager::close(const std::string& id, const terminals::EventSink& sink) {
  std::optional<std::string> daemon_session_id;
  bool forget = false;
  {
    // The tab is only looked up here, not taken, so it stays usable if the daemon session cannot
    // be stopped.
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(id);
    if (found == sessions_.end()) return Failure(kNotAvailable);
    daemon_session_id = found->second.daemon_session_id;
    forget = found->second.forget_when_closed;
  }
  // With forget_when_closed, a failed stop is followed by an attempt to forget the session. If
  // that works the close goes on, and the forget near the end meets an unknown session, which
  // counts as done.
  if (daemon_session_id) {
    auto stopped = terminate_in_daemon(*daemon_session_id);
    // A daemon does not stop a session it restored from an earlier one's
    // record, whose program it does not own; once that program is gone it
    // forgets the session, and the tab can go.
    if (!stopped && !(forget && forget_in_daemon(*daemon_session_id))) return stopped;
  }
  std::optional<PtySession> removed;
  std::shared_ptr<Completion> completion = take_for_closing(id, removed);
  // A concurrent close that took the tab first forgets its session.
  forget = forget && removed.has_value() && daemon_session_id.has_value();
  // Stops the bridge and closes the tab's input, outside the lock.
  removed.reset();

  // Stays none when the tab was in neither table, as when the window shut down in the meantime.
  // The exit is then still reported, without a code.
  std::optional<std::uint32_t> code;
  if (completion) {
    std::optional<Completion::Outcome> outcome = completion->wait_for(kCloseWait);
    // After a timeout or a failed wait the entry stays in closing_, so the id still counts as in
    // use and cannot be reserved.
    if (!outcome) return Failure("Timed out waiting for terminal to exit; no replacement was started");
    if (const auto* error = std::get_if<std::string>(&*outcome)) return Failure(*error);
    code = std::get<std::uint32_t>(*outcome);
    // The closing entry goes before the exit event is sent, so it no longer blocks a launch made
    // in reply to that event.
    std::lock_guard lock(mutex_);
    closing_.erase(id);
  }
  // After the wait, which gives the daemon time to reap a stopped program:
  // it refuses to forget one whose process may still run.
  if (forget) {
    // The program has ended and the tab is gone by now, so a failure here does not turn the close
    // into an error.
    if (auto forgotten = forget_in_daemon(*daemon_session_id); !forgotten) {
      applog::write("corvandel terminal session " + *daemon_session_id +
                    " was stopped but stays in the daemon: " + forgotten.error().full_message());
    }
  }
  sink(terminals::TerminalExit{id, code, true, std::nullopt});
  return {};
}

WindowRegistry::~WindowRegistry() { shutdown_all(); }

namespace {

// The path without a trailing separator, so that "/a/b/" and "/a/b" are one
// project; nothing is resolved.
std::filesystem::path without_trailing_slash(const std::filesystem::path& path) {
  // "/a/b/" has no file name, so its parent "/a/b" is returned. "/" has none either, but also no
  // relative part, and stays as it is.
  if (!path.has_filename() && path.has_relative_path()) return path.parent_path();
  return path;
}

}  // namespace

tl::expected<std::optional<std::string>, std::string> WindowRegistry::register_window(const std::string& label,
                                                                                       std::filesystem::path project) {
  std::lock_guard lock(mutex_);
  const std::filesystem::path wanted = without_trailing_slash(project);
  // Projects are compared before labels, so a label that registers its own project again gets that
  // label back, not an error. Two empty project paths are equal too: the second window is answered
  // with the first one's label.
  for (const auto& [other, manager] : managers_) {
    if (without_trailing_slash(manager->cwd()) == wanted) return other;
  }
  if (managers_.count(label) != 0) return Failure("Window label is already registered");
  managers_.emplace(label, std::make_shared<TerminalManager>(std::move(project), tab_threads_));
  return std::nullopt;
}

std::shared_ptr<TerminalManager> WindowRegistry::find(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = managers_.find(label);
  return found == managers_.end() ? nullptr : found->second;
}

tl::expected<LaunchReservation, std::string> WindowRegistry::reserve_to_show(std::string_view label,
                                                                             terminal::TerminalTarget target,
                                                                             std::string id,
                                                                             const std::string& daemon_session_id) {
  std::lock_guard lock(mutex_);
  auto found = managers_.find(label);
  if (found == managers_.end()) return Failure("Unknown or closed project window");
  // The label's own window is skipped, as reserve_locked checks it. Keeping the registry locked
  // until the id is reserved stops two windows from both finding the session free.
  for (const auto& [other, manager] : managers_) {
    if (manager != found->second && manager->shows(daemon_session_id)) return Failure(kAlreadyShown);
  }
  return found->second->reserve_to_show(target, std::move(id), daemon_session_id);
}

bool WindowRegistry::shows(std::string_view daemon_session_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [label, manager] : managers_) {
    if (manager->shows(daemon_session_id)) return true;
  }
  return false;
}

void WindowRegistry::remove(std::string_view label) {
  std::shared_ptr<TerminalManager> removed;
  {
    std::lock_guard lock(mutex_);
    auto found = managers_.find(label);
    if (found == managers_.end()) return;
    // Code that still holds a handle keeps a live manager, but one that refuses new tabs after the
    // shutdown below.
    removed = std::move(found->second);
    managers_.erase(found);
  }
  // Outside the registry's lock: shutting terminals down can take a while.
  removed->shutdown();
}

void WindowRegistry::shutdown_all() {
  std::vector<std::shared_ptr<TerminalManager>> removed;
  {
    std::lock_guard lock(mutex_);
    // Moving leaves null handles in the map, so it is cleared under the same lock; otherwise
    // find() could return one and the other loops would dereference it.
    for (auto& [label, manager] : managers_) removed.push_back(std::move(manager));
    managers_.clear();
  }
  for (const auto& manager : removed) manager->shutdown();
  // Every bridge is stopped now, so each tab's threads end by themselves.
  tab_threads_->stop_and_join();
}

tl::expected<void, std::string> WindowRegistry::while_workspace_closed(
    const std::filesystem::path& checkout, const std::function<tl::expected<void, std::string>()>& action) {
  // Keeps register_window out until `action` returns, so no window can be registered for the
  // checkout midway. `action` must not call back into this registry, as the mutex is not
  // recursive.
  std::lock_guard lock(mutex_);
  for (const auto& [label, manager] : managers_) {
    if (util::same_path(manager->cwd(), checkout)) {
      return Failure(
          "This checkout still has an open project window. Save its drafts and close that window before archiving "
          "from the original project.");
    }
  }
  return action();
}

}  // namespace corvandel::state
